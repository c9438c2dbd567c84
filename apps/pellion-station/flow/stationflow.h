// The controller behind the station screen. The station server hands it
// every work-mode change, every decision on a vial and every unlink; its run
// loop runs one session at a time (a releaseSession, a batchSession, an
// armedSession, or nothing while the station fills), handing it the parts it
// shares with the others (flow/session.h). It also takes scans from the scan
// loop while the station is armed, and a fill label for a relink that waits.
#pragma once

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
#include "flow/session.h"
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
  // The screens while no session runs.
  void idle();
  void refuseChipScreen(const std::string& text);
  void refuseBatchScreen();
  // Undoing a recent link, on a task of its own.
  void unlinkOne(const std::string& serial);

  Screen& screen_;       // the publishers
  station::Server& ui_;  // the screen's server; its operations are not const
  const std::shared_ptr<binding::Client> client_;
  const std::string station_;

  HandOffs slots_;
  VialScreen vial_;
  ChipReader chip_;

  std::mutex file_mu_;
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
  Unlinker unlinker_;
  const SessionParts parts_;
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

}  // namespace agent
