// The controller behind the station screen. The station server hands it
// every work-mode change, every decision on a vial and every unlink; its run
// loop runs one session at a time (release, batch void, armed release, or
// nothing while the station fills). It also takes scans from the scan loop
// while the station is armed, and a fill label for a relink that waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/tasks.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "classify/classify.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/unbind.h"
#include "nfc/tag.h"
#include "station/controller.h"
#include "station/records.h"
#include "station/server.h"

namespace agent {

// Takes a serial code scanned while the station is armed for a release.
class serialTaker {
 public:
  virtual ~serialTaker() = default;
  virtual bool OfferSerial(const std::string& serial) = 0;
};

struct modeReq {
  station::WorkMode mode = station::WorkMode::Fill;
  // The reason as it came in, parsed there; only a batch void needs one.
  base::Expected<binding::Reason> reason;
};

// An operator's decision on the vial on the reader, its reason parsed where
// it came in (for release, relink and void).
struct decision {
  station::Act act = station::Act::Cancel;
  std::string serial;
  binding::Reason reason;
};

// How long the chip waits last. The defaults are the station's; tests
// shorten them.
struct ChipTimings {
  base::Duration wait = std::chrono::milliseconds(1200);        // one wait for a chip
  base::Duration retry = std::chrono::seconds(3);               // after a reader error
  base::Duration settlePause = std::chrono::milliseconds(250);  // between looks at a vial still there
};

class stationFlow : public station::Controller, public serialTaker {
 public:
  // tag may be null (a station without a reader), client too (no cloud).
  // The screen outlives the flow; the flow is its server's controller only
  // while a station::ControllerGuard says so.
  stationFlow(Screen& screen, ReaderFlags& reader, std::shared_ptr<binding::Client> client,
              std::shared_ptr<nfc::Tag> tag, std::string station, ChipTimings timings = {});
  ~stationFlow() override;  // ends the run loop and every unlink, and waits for them
  stationFlow(const stationFlow&) = delete;
  stationFlow& operator=(const stationFlow&) = delete;

  // station::Controller.
  base::Status Configure(const station::SettingsChange& change) override;
  void EnterMode(station::WorkMode mode, const std::string& reason) override;
  base::Status Unlink(const std::string& serial) override;
  base::Status Vial(const station::Action& action) override;

  // The pairing engine's Forget, so a serial released here may pair again.
  void usePairing(std::function<void(const std::string&)> forget);
  void forgetPaired(const std::string& serial);
  // A fill label for a relink that waits for it; false when none waits.
  bool OfferFill(const classify::FillData& fill);
  // serialTaker: a serial scanned while the station is armed by scan.
  bool OfferSerial(const std::string& serial) override;

  // The settings file Configure writes the pharmacy name into: the one
  // loaded at start; none until this is called.
  void useSettingsFile(std::string path);

  // The run loop; returns when ctx ends.
  void run(const base::Context& ctx);
  // Runs the loop on a task of the flow's own, until ctx ends or the flow
  // is destroyed. Later calls do nothing.
  void Start(const base::Context& ctx);

 private:
  // Each queue holds at most one item and a producer replaces what waits,
  // so the newest request, decision, fill or serial wins and nobody blocks.
  // All four live under mu_ with one condition variable, so a session can
  // wait on any mix of them and its context at once.
  [[nodiscard]] base::Context::Registration wakeOnDone(const base::Context& ctx);

  // Sessions and screens.
  void idle();
  void refuseChipScreen(const std::string& text);
  void refuseBatchScreen();
  void releaseSession(const base::Context& ctx);
  void oneVial(const base::Context& ctx, const std::string& serial);
  // The chip on the reader is still the one read as serial with uid; on
  // anything else a refusal is shown and false returned.
  bool sameChipStill(const std::string& serial, const nfc::Bytes& uid);
  // While a vial waits for its decision: false once it has left the reader.
  bool chipStillThere(const base::Context& ctx);
  void batchSession(const base::Context& ctx, const base::Expected<binding::Reason>& reason);
  void voidOne(const base::Context& ctx, station::Batch& b, const std::string& serial, const binding::Reason& reason);
  void failBatch(station::Batch& b, const std::string& message, station::BatchRow row);
  void finishBatch(station::Batch& b);
  void armedSession(const base::Context& ctx);
  void unlinkOne(const std::string& serial);

  // One vial in release mode, and the armed release.
  void publishFound(const std::string& serial, const std::optional<binding::Binding>& found, bool offline);
  void dropStaleDecision();
  std::optional<decision> awaitDecision(const base::Context& ctx, const std::string& serial);
  void carryOutRelease(const base::Context& ctx, bool relink, const std::string& serial, const binding::Reason& reason);
  void carryOutVoid(const std::string& serial, const binding::Reason& reason);
  // Sends the release or void on the flow's own context, then does what
  // every place that asks for one does with its result (the cloud and queue
  // indicators, the log lines, the pairing engine, the recent-link row) and
  // returns the report for the asker's own screen.
  unlinkReport unlink(UnlinkFacts f);
  // released: the cloud confirmed the release (false when it is queued).
  void awaitRelink(const base::Context& ctx, const std::string& serial, bool released);
  void finishRelink(const std::string& serial, const classify::FillData& fill, bool released);
  struct armedVial {
    std::optional<std::string> serial;  // a scanned sticker code
    bool chip = false;                  // a chip on the reader
  };
  armedVial awaitArmedVial(const base::Context& ctx, std::uint64_t arm);
  // A sticker code waits for arming arm; one for another arming is dropped
  // (mu_ held).
  bool freshSerial(std::uint64_t arm);
  void armReaderDown(const base::Error& err);
  void releaseTapped(const base::Context& ctx);
  void releaseSerial(const base::Context& ctx, const std::string& serial);
  void armRelease(const std::string& serial, const std::optional<binding::Binding>& found);

  // Sticky results stay on screen until the operator presses next.
  void stick(station::Vial v);
  void setSticky(bool b);
  void publishWaiting();
  // Every vial record goes through here, so the flow knows what the screen
  // shows; shown_mu_ is held while it is published.
  void showVial(station::Vial v);
  void showVialLocked(station::Vial v);
  void publishWaitingLocked();
  // "next" from the screen: clears the result it names, and nothing else.
  void nextVial(const std::string& serial);

  // The chip.
  bool hasReader() const { return tag_ != nullptr; }
  void closeTag();
  bool awaitChipWith(const base::Context& ctx, const std::function<void(const base::Error&)>& onReaderError);
  bool awaitChip(const base::Context& ctx);
  void settle(const base::Context& ctx);
  std::string readChip(const base::Context& ctx);
  void refuseChip(const base::Error& err);

  Screen& screen_;       // the publishers
  station::Server& ui_;  // the screen's server; its operations are not const
  ReaderFlags& reader_health_;
  const std::shared_ptr<binding::Client> client_;
  const std::shared_ptr<nfc::Tag> tag_;
  const std::string station_;
  const ChipTimings timings_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Context> cancel_;  // the running session's context
  std::optional<modeReq> reqs_;
  std::optional<decision> decisions_;
  std::optional<classify::FillData> fills_;
  std::optional<std::string> serials_;
  std::uint64_t serial_arm_ = 0;  // the arming serials_ was scanned for
  std::string relink_;
  bool sticky_ = false;
  std::mutex shown_mu_;  // taken before mu_, never while the run loop waits
  station::VialStep shown_step_ = station::VialStep::Off;
  std::string shown_serial_;
  bool shown_warning_ = false;  // a sticky "warn" result: kept until read
  std::function<void(const std::string&)> forget_;
  std::string settings_file_;
  std::mutex settings_mu_;  // one settings change at a time

  std::mutex start_mu_;
  bool started_ = false;
  // The flow's own tasks: the run loop, and one task per unlink. The
  // destructor stops them and waits for them, the newest first.
  base::TaskGroup tasks_;
  // Ends the cloud requests of unlinks and releases when the flow goes away:
  // one the cloud has not answered by then is queued for the next run, and
  // shutdown does not wait for a slow cloud.
  const base::Context unlinks_ = tasks_.Ctx();
};

std::unique_ptr<stationFlow> newStationFlow(Screen& screen, ReaderFlags& reader,
                                            std::shared_ptr<binding::Client> client, std::shared_ptr<nfc::Tag> tag,
                                            std::string station);

// Every classified scan passes here first; true when the station flow took
// it (a serial for an armed release, or a fill label held off because the
// station is armed). taker may be null.
bool armedScan(Screen& screen, serialTaker* taker, classify::Kind kind, const std::string& serial,
               const std::optional<classify::FillData>& fill);
bool armedRefuseFill(Screen& screen, const classify::FillData& fill);

// The closing line of a batch void.
std::string batchSummary(const station::Batch& b);

// The pharmacy name as the settings screen sent it, trimmed; an error worded
// for the screen when the settings file should not hold it.
base::Expected<std::string> cleanPharmacyName(std::string_view name);
// Sets pharmacy_name in the settings file, leaving every other byte as it
// was; on any failure the file is unchanged.
base::Status writePharmacyName(const std::string& path, const std::string& name);

// Waits d or until ctx ends; true when the whole time passed.
bool sleepCtx(const base::Context& ctx, base::Duration d);

}  // namespace agent
