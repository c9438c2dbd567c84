// The station server: the back end of the station screen. It keeps the
// latest station records, streams them to every open page and to in-process
// observers, takes the pages' actions, and hosts the work-mode arbiter, the
// arming record and the day's lists.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "station/addr.h"
#include "station/arbiter.h"
#include "station/arming.h"
#include "station/controller.h"
#include "station/daycount.h"
#include "station/records.h"

namespace station {

inline const base::ErrorKind ErrListen{"station: listen"};

struct ServerOptions {
  std::string addr;              // host:port; empty means 127.0.0.1:8478
  std::string version;           // into status and settings
  std::string station;           // into status and settings
  std::string pharmacy;          // into status and settings
  RunFlow flow = RunFlow::None;  // mode of status, flow of settings
  base::Duration mode_idle{};    // idle limit of a work mode; 5 minutes when not positive
  base::Duration arm_window{};   // how long an arming waits; 60 seconds when not positive
  ArmBy arm_by = ArmBy::Tap;
  std::vector<ReasonOption> reasons;
  Settings settings;  // pharmacy, station, version, flow and ts are overwritten
  // Where unread alerts are kept between runs; empty: in memory only.
  std::string alerts_file;
  // The day's count of linked vials; none: one kept in memory.
  std::shared_ptr<DayCount> day_count;

  // For tests: the ping period of event streams (25 s when not positive),
  // the wall clock (local time when empty), the clock of deadlines (the
  // steady clock when empty) and the cap on open connections (512 when
  // zero).
  base::Duration ping_every{};
  Clock clock;
  Ticks ticks;
  std::size_t max_connections = 0;
};

using Observer = std::function<void(const Record&)>;

// A handle to a station server. A default-constructed handle is the absent
// server: every operation on it does nothing or answers the defaults
// (WorkMode "fill", ClaimFill true, ArmDoing the tap sentence, zero records),
// so code runs the same with and without a station screen. Copies share the
// same server; it closes when the last copy goes away, but the owner should
// call Close itself, from a thread that is not one of the server's own.
class Server {
 public:
  Server() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Lifetime.
  // Listens on the address and starts serving, the mode watcher and the arm
  // watcher. Errors carry ErrListen and read "station: listen on <addr>:
  // <cause>"; ErrAddressInUse too when the port is taken.
  base::Status Start();
  // Ends every event stream and watcher, stops serving (waiting at most 2 s
  // for requests under way) and joins every thread. Safe to call twice.
  base::Status Close();
  std::string Addr() const;
  std::string URL() const;

  // Publishing.
  void Publish(State s);
  void PublishVial(Vial v);
  void PublishBatch(Batch b);
  void Log(std::string line);
  void SetCloud(bool online);
  // A vial was linked (posted, or saved in the offline queue): counts it in
  // the day's count and sends the stats.
  void Linked(std::int64_t queued);
  void SetQueued(std::int64_t queued);
  void SetScanner(station::ScannerState state, std::string port, std::string message);
  void SetControls(bool on);
  void SetTap(bool on);
  void SetPharmacy(std::string name);
  // Adds a warning that stays on every page until it is read there (its id
  // and time are set here), and keeps it in the alerts file.
  void AddAlert(Alert a);
  // The page's "I have read this": false when no unread alert has that id.
  bool ReadAlert(const std::string& id);

  // Queries.
  station::Stats Stats() const;
  std::vector<Alert> Alerts() const;
  station::Scanner ScannerState() const;
  base::Time LastLinked() const;
  // The day's count the stats are read from; none for the absent server.
  std::shared_ptr<DayCount> DayCounter() const;

  // Wiring. The server does not own its controller: c must outlive its
  // time as the controller. Replacing or clearing it waits until no call
  // into the one before is under way (so it must not be done from inside
  // such a call); ControllerGuard does both for a scope.
  void SetController(Controller* c);
  void AddObserver(Observer fn);
  void SetPendingCanceller(std::function<bool()> fn);
  bool CancelPending();

  // Work modes.
  base::Status RequestMode(station::WorkMode mode, const std::string& reason);
  station::WorkMode WorkMode() const;
  void TouchMode();
  bool ClaimFill();
  void ReleaseFill();

  // Arming for a one-click release.
  base::Status Arm();
  bool Disarm(const std::string& message);
  // A tap or a sticker scan moves the arming on only while the work mode is
  // "void_tap"; for a scan, id, when given, is set to the arming it moved on.
  bool ArmedTap();
  bool ArmedScan(std::uint64_t* id = nullptr);
  // The current arming (see Arming::Id), and its end without a result when
  // the session that serves it ends first; the work mode is left alone.
  std::uint64_t ArmId() const;
  bool AbandonArm(std::uint64_t id, const std::string& message);
  void ArmReading(const std::string& serial);
  bool ScanWhileArmed();
  void FinishArm(const std::string& serial, const std::string& title, const std::string& message, Tone tone);
  std::string ArmDoing() const;

  // Recent links.
  void FinishUnlink(const std::string& serial, bool ok, const std::string& note);

  // How many pages have an event stream open (diagnostics and tests).
  std::size_t Pages() const;

  struct Impl;

 private:
  friend base::Expected<Server> New(ServerOptions opts);
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Calls fn with the server, or answers absent when there is none.
  template <typename Fn, typename R>
  R Forward(Fn&& fn, R absent) const;
  template <typename Fn>
  void Forward(Fn&& fn) const;
  std::shared_ptr<Impl> impl_;
};

// Checks that the address is on the loopback interface (errors carry
// ErrNotLoopback or ErrListenAddress) and builds the server. Nothing listens
// until Start.
base::Expected<Server> New(ServerOptions opts);

// Makes a controller the server's for as long as the guard lives. When the
// guard goes the server lets go of the controller and waits for the calls
// into it that are under way, so the controller may be destroyed right after
// the guard; a request that comes in later is answered as by a server
// without a controller.
class ControllerGuard {
 public:
  ControllerGuard(Server server, Controller& c);
  ~ControllerGuard();
  ControllerGuard(const ControllerGuard&) = delete;
  ControllerGuard& operator=(const ControllerGuard&) = delete;

 private:
  Server server_;
};

}  // namespace station
