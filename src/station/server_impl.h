// Inside the station server: its state and the handlers' view of it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "station/alerts.h"
#include "station/arbiter.h"
#include "station/arming.h"
#include "station/bus.h"
#include "station/http.h"
#include "station/lists.h"
#include "station/server.h"

namespace station {

struct Server::Impl {
  explicit Impl(ServerOptions o);
  ~Impl();

  base::Time Now() const { return clock(); }
  std::string NowStamp() const { return Stamp(clock()); }

  // Hands a record to every observer, then to every page.
  void Send(const Record& r);
  // The frames a new page starts with. It runs under the bus's lock, so it
  // reads the day's count as last read (RefreshDayCount reads the file).
  std::vector<SharedFrame> Snapshot();
  // Reads the day's count afresh (a new day, links another process
  // counted). It may wait for the count file's lock and log: never under
  // the bus's or the server's lock.
  void RefreshDayCount();

  void AnnounceMode(std::string message);
  void AnnounceArm();
  base::Status RequestMode(station::WorkMode mode, const std::string& reason);
  bool Disarm(const std::string& message);
  // The controller with a call into it marked under way while the lease
  // lives; empty when there is none.
  class ControllerLease {
   public:
    ControllerLease(Impl* impl, Controller* c) : impl_(c ? impl : nullptr), c_(c) {}
    ~ControllerLease();
    ControllerLease(const ControllerLease&) = delete;
    ControllerLease& operator=(const ControllerLease&) = delete;
    explicit operator bool() const { return c_ != nullptr; }
    Controller* operator->() const { return c_; }

   private:
    Impl* impl_;
    Controller* c_;
  };
  ControllerLease CurrentController();
  std::string CurrentAddr();

  base::Status Start();
  base::Status Close();
  void Routes();
  void ModeWatcher();
  void ArmWatcher();
  // Runs one page's event stream until it goes away or the server closes.
  bool Stream(httplib::DataSink& sink);

  // The operations of the handle (server.h), on a server that is there.
  void Publish(State s);
  void PublishVial(Vial v);
  void PublishBatch(Batch b);
  void SetCloud(bool online);
  void Linked(std::int64_t queued);
  void SetQueued(std::int64_t queued);
  void SetScanner(station::ScannerState state, std::string port, std::string message);
  void SetSetting(bool Settings::*field, bool on);
  void SetPharmacy(std::string name);
  void AddAlert(Alert a);
  bool ReadAlert(const std::string& id);
  station::Stats CurrentStats();
  station::Scanner CurrentScanner();
  base::Time CurrentLastLinked();
  void SetController(Controller* c);
  void AddObserver(Observer fn);
  void SetPendingCanceller(std::function<bool()> fn);
  base::Status Arm();
  bool CancelPending();
  bool ArmedTap();
  bool ArmedScan(std::uint64_t* id);
  bool AbandonArm(std::uint64_t id, const std::string& message);
  void ArmReading(const std::string& serial);
  bool ScanWhileArmed();
  void FinishArm(const std::string& serial, const std::string& title, const std::string& message, Tone tone);
  void FinishUnlink(const std::string& serial, bool ok, const std::string& note);

  const Clock clock;
  const base::Duration ping_every;
  AlertBook alert_book;  // its own lock; never taken under the server lock
  // The day's count: its own lock, and a file read, so never under mu.
  const std::shared_ptr<DayCount> day_count;

  // The server lock guards everything below up to the arbiter.
  mutable std::mutex mu;
  std::string addr;
  Status status;
  State state;
  station::Stats stats;
  Scanner scanner;
  ModeState mode;
  ArmState arm;
  Vial vial;
  Batch batch;
  Settings settings;
  DayLists lists;
  std::function<bool()> pending_canceller;
  std::vector<Observer> observers;
  bool started = false;
  bool closed = false;

  // The controller (not owned) and the calls into it under way; guarded by
  // controller_mu, taken after the server lock when both are held.
  std::mutex controller_mu;
  std::condition_variable controller_idle;
  Controller* controller = nullptr;
  int controller_calls = 0;

  Arbiter arbiter;
  Arming arming;
  // Serialises Arm, Disarm, FinishArm and ArmedScan with each other; taken
  // before any other lock.
  std::mutex arm_gate;

  Bus bus;
  base::Context done;
  std::mutex close_mu;  // makes Close once-only and waits out a concurrent one
  base::Status close_result;
  bool close_ran = false;

  ListenAddr listen;
  std::unique_ptr<HttpServer> http;
  base::TaskGroup watchers;  // the mode and arming watchers; they end with done
};

}  // namespace station
