// Station screen messages: the one place that turns what the fill paths and
// the station flow are doing into station records, and errors into the
// sentences staff read. Also starts the station server; the run owns it, and
// every part reaches it through the Screen it is handed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer.h"
#include "binding/client.h"
#include "classify/classify.h"
#include "station/daycount.h"
#include "station/records.h"
#include "station/server.h"

namespace agent {

inline constexpr int kDefaultUIPort = 8478;
inline constexpr base::Duration kOutOfOrderShown = std::chrono::seconds(6);
inline constexpr base::Duration kExpiredShown = std::chrono::seconds(5);

struct StationUIOptions {
  int port = 0;  // below 1: 8478
  std::string version;
  std::string station;
  std::string pharmacy;
  station::RunFlow flow = station::RunFlow::None;
  base::Duration mode_idle{};
  station::ArmBy arm_by = station::ArmBy::Tap;
  station::Settings settings;
  std::shared_ptr<station::DayCount> day_count;  // none: one kept in memory
  std::string alerts_file;                       // empty: alerts kept in memory
};

// "127.0.0.1:<port>", 8478 for a port below 1.
std::string uiListenAddress(int port);
// Creates and starts the server; an error from either step is returned
// unchanged.
base::Expected<station::Server> startStationUI(StationUIOptions o);

class ReaderFlags;  // flow/health.h

// The static part of the settings screen; notes whether a reader is plugged
// in.
station::Settings stationSettings(const std::string& configPath, const std::string& endpoint, const std::string& port,
                                  int baud, bool sim, const std::string& readerHint, ReaderFlags& reader);
// The reader's name as the settings screen shows it; notes whether a reader
// is plugged in.
std::string uiReaderName(const std::string& hint, ReaderFlags& reader);
// The same from a given listing (the PC/SC readers, or the listing error).
std::string readerNameFrom(const base::Expected<std::vector<std::string>>& readers, const std::string& hint);
// What carries the vial's serial: a chip that already carried it (relinks of
// a chip), a chip this station has just written it onto (blank-chip mode), or
// a pre-encoded sticker (the two-scan flow, where no chip is written). A
// refused link is worded by it; a sticker's refusal has Step "sticker".
enum class LinkedBy { Chip, WrittenChip, Sticker };

// The station screen as the station's parts publish to it. A station without
// a screen has the one made without a server: every publisher does nothing
// and every question is answered as for a station without a screen (work
// mode "fill", no scanner state, nothing linked). The Screen owns its server
// and closes it when it goes.
class Screen {
 public:
  // count: the day's count of a station without a screen; none keeps one in
  // memory.
  explicit Screen(std::shared_ptr<station::DayCount> count = nullptr);
  // With a screen, the day's count is its server's.
  explicit Screen(station::Server server);
  ~Screen();  // stops the ready timer, then closes the server
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Whether a station screen is behind this publisher.
  bool Shown() const { return static_cast<bool>(server_); }
  // The day's count of linked vials and the time of the last link: what
  // the screen, the card, the tray and the heartbeat all show.
  station::DayTally linkedToday();
  // The server, for the parts that serve its pages (the flow, the tray):
  // the absent one without a screen.
  station::Server& server() { return server_; }

  void uiControls(bool controls, bool tap);
  void uiScanner(station::ScannerState state, const std::string& port, const std::string& message);

  // Fill-side state publishers.
  void uiReady();
  void uiTransient(base::Duration d, station::State record);
  void uiOutOfOrder();
  // A zero deadline is none.
  void uiFillPending(const classify::FillData& fill, bool replaced, const base::Time& deadline);
  void uiLabelExpired(const classify::FillData& fill);
  void uiFillCaptured(const classify::FillData& fill, const std::string& message);
  void uiHeldOff(const classify::FillData& fill, station::WorkMode work);
  void uiWriting(const classify::FillData& fill, const std::string& serial, station::FillStep step);
  void uiStopped(station::FillState state, const std::string& serial, const std::string& message,
                 const std::vector<std::string>& uids, const classify::FillData& fill);
  // queuedNote, when given, replaces the queued screen's own sentence.
  void uiSubmitted(binding::Outcome outcome, std::int64_t pending, const std::string& serial,
                   const classify::FillData& fill, LinkedBy by = LinkedBy::Chip, const std::string& queuedNote = "");
  // A pair the cloud did not take that could not be written to the queue
  // either: a failed vial, not a queued one.
  void uiNotSaved(const std::string& serial, const classify::FillData& fill);

  // Why a fill label was not taken, by the work that holds the station.
  std::string heldOffMessage(station::WorkMode work);

 private:
  void publish(station::State s);
  // Counts a link that was posted or saved, and shows the new count.
  void countLink(std::int64_t pending);
  void publishReady();
  void stopReadyTimer();

  station::Server server_;
  const std::shared_ptr<station::DayCount> count_;
  // The ready timer: brings the fill card back to "ready" after a transient
  // state. Stopping waits for a call under way, so that call's "ready" never
  // lands after a newer state; it is therefore never stopped with the mutex
  // held, because the call itself takes the mutex.
  std::mutex timer_mu_;
  std::optional<base::Timer> timer_;
};

// Told when the station screen of a run is up, and again before it stops
// (the tray follows it so). Down is called from the same thread as Up.
class ScreenWatcher {
 public:
  virtual ~ScreenWatcher() = default;
  virtual void ScreenUp(Screen& screen) = 0;
  virtual void ScreenDown() = 0;
};

// The operator's text for an NFC error.
std::string uiMessage(const base::Error& err);
// The operator's text for a blank-chip fill refused because the chip on the
// reader already carries a link: nothing was written and the serial claimed
// for the fill was kept.
std::string uiLinkedChipMessage();
// The operator's text for a written chip whose link neither the cloud took
// nor the station could save.
std::string uiNotSavedMessage();
// The operator's text for a written chip whose serial the cloud already has
// linked to a fill.
std::string uiAlreadyBoundMessage();
// The same refusal after the serial was written onto the chip: the chip now
// opens the other fill's directions.
std::string uiWrittenAlreadyBoundMessage();
// The operator's text for a link the cloud refused for the station's key.
std::string uiBindKeyRejectedMessage();
// The operator's text for a failed serial claim.
std::string uiClaimMessage(const base::Error& err);
// The chip UIDs an error names, left to right, at most four.
std::vector<std::string> uiChipUIDs(const std::optional<base::Error>& err);

}  // namespace agent
