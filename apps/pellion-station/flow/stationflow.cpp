/*
 * Runs the station's work modes one session at a time and passes operator decisions and scans to
 * them. Callers on other threads leave their message in slots_ under slots_.mu and notify
 * slots_.cv; the run loop takes a mode request, runs its session to the end and clears what
 * belonged to it. A new mode request cancels the running session, so a session has to return once
 * its context is done. Unlinks go round the loop on tasks of their own, and the destructor waits
 * for both kinds.
 */
#include "flow/stationflow.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "binding/reason.h"
#include "flow/armed.h"
#include "flow/batch.h"
#include "flow/health.h"
#include "flow/release.h"
#include "flow/screen.h"
#include "nfc/errors.h"
#include "serialcode/serialcode.h"

namespace agent {
namespace {

// Logged as it stands; refuseChipScreen adds what to do instead before it goes on the screen.
constexpr std::string_view kNoReaderRelease =
    "Release & Void reads the chip on the vial in your hand, and this station has no reader.";

base::Error sentence(std::string text) { return base::Error::Msg(std::move(text)); }

}  // namespace

// Members are built in the order the header declares them, not the order written here. chip_,
// unlinker_ and parts_ are built from other members, so those must stay declared ahead of them.
stationFlow::stationFlow(Screen& screen, ReaderFlags& reader, std::shared_ptr<binding::Client> client,
                         std::shared_ptr<nfc::Tag> tag, std::string station, ChipTimings timings)
    : screen_(screen),
      ui_(screen.server()),
      client_(std::move(client)),
      station_(std::move(station)),
      vial_(ui_),
      chip_(std::move(tag), reader, vial_, ui_, timings),
      unlinker_(ui_, client_, station_, unlinks_),
      parts_{screen_, ui_, slots_, vial_, chip_, unlinker_, client_, station_, unlinks_} {}

std::unique_ptr<stationFlow> newStationFlow(Screen& screen, ReaderFlags& reader,
                                            std::shared_ptr<binding::Client> client, std::shared_ptr<nfc::Tag> tag,
                                            std::string station) {
  return std::make_unique<stationFlow>(screen, reader, std::move(client), std::move(tag), std::move(station));
}

// The tasks use this object, and unlinker_ and parts_ are declared after tasks_, so they would be
// destroyed before it. Joining here, while every member still exists, is what keeps a task from
// using a dead one.
stationFlow::~stationFlow() {
  tasks_.Stop();
  tasks_.Join();
}

void stationFlow::Start(const base::Context& ctx) {
  std::lock_guard lock(start_mu_);
  if (started_) return;
  started_ = true;
  // The loop ends with Start's context or with the flow, whichever ends
  // first.
  tasks_.Go(ctx, [this](const base::Context& loop) { run(loop); });
}

// ---- Controller operations ----

void stationFlow::EnterMode(station::WorkMode mode, const std::string& reason) {
  // Swapping the handle out under the lock leaves slots_.cancel empty, so each session is
  // cancelled from here at most once.
  std::optional<base::Context> running;
  {
    std::lock_guard lock(slots_.mu);
    running.swap(slots_.cancel);
    slots_.reqs = modeReq{mode, binding::ParseReason(reason)};
    slots_.cv.notify_all();
  }
  // Cancelled outside slots_.mu: the session's waits take it when they wake.
  if (running) running->Cancel();
}

// Returns success when a decision is queued, not when it is carried out. An empty serial passes
// the serial check below, which lets Cancel and Next come without one.
base::Status stationFlow::Vial(const station::Action& action) {
  using station::Act;
  const Act act = action.act;
  const bool acts = act == Act::Void || act == Act::Relink || act == Act::Release;
  if (act == Act::Unknown) return base::Fail(sentence("That is not something this screen can do."));
  // The reason is parsed here, once: what is queued carries it as a code.
  Decision d{act, action.serial, {}};
  if (acts) {
    auto reason = binding::ParseReason(action.reason);
    if (!reason) return base::Fail(sentence("Pick why this vial is coming back first."));
    d.reason = std::move(*reason);
    // A serial of nothing but white space counts as no vial, so it gets this answer and not the
    // one about a wrong serial.
    if (serialcode::TrimSpace(action.serial).empty()) {
      return base::Fail(sentence("The station has no vial on the reader to act on."));
    }
  }
  // The page sends the serial of the vial it shows, as the station read it:
  // anything else is not a vial of this station, and never reaches a
  // decision, a screen or a log line.
  if (!action.serial.empty() &&
      (serialcode::Normalize(action.serial) != action.serial || !serialcode::Validate(action.serial))) {
    return base::Fail(sentence("That is not the serial of a vial on this station, so nothing was changed."));
  }
  // Next only concerns the card on the screen, so it is handled on the caller's thread and needs
  // no running session.
  if (act == Act::Next) {
    vial_.next(action.serial);
    return {};
  }
  std::lock_guard lock(slots_.mu);
  // There is one slot: a newer decision replaces one that no session has taken yet.
  slots_.decisions = std::move(d);
  slots_.cv.notify_all();
  return {};
}

base::Status stationFlow::Unlink(const std::string& serial) {
  if (!client_) return base::Fail(sentence("This station is not connected to the cloud, so nothing was changed."));
  if (serial.empty())
    return base::Fail(sentence("That vial has no serial on this station, so there is nothing to release."));
  // The serial is captured by copy because the caller's string may be gone when the task runs.
  // Success means the task was started; the outcome comes later.
  if (!tasks_.Go([this, serial](const base::Context&) { unlinkOne(serial); })) {
    return base::Fail(sentence("The station is shutting down."));
  }
  return {};
}

void stationFlow::usePairing(std::function<void(const std::string&)> forget) {
  unlinker_.usePairing(std::move(forget));
}

void stationFlow::forgetPaired(const std::string& serial) { unlinker_.forgetPaired(serial); }

void stationFlow::useSettingsFile(std::string path) {
  std::lock_guard lock(file_mu_);
  settings_file_ = std::move(path);
}

bool stationFlow::OfferFill(const classify::FillData& fill) {
  // The check for a waiting relink and the hand-over share one lock, so the relink cannot end
  // between them and strand the label.
  std::lock_guard lock(slots_.mu);
  if (slots_.relink.empty()) return false;
  slots_.fills = fill;
  slots_.cv.notify_all();
  return true;
}

bool stationFlow::OfferSerial(const std::string& serial) {
  std::uint64_t arm = 0;
  if (!ui_ || !ui_.ArmedScan(&arm)) return false;
  std::lock_guard lock(slots_.mu);
  // The serial is stored with the number of the arming it was scanned under, so a session can tell
  // a scan of its own from an older one.
  slots_.serials = serial;
  slots_.serial_arm = arm;
  slots_.cv.notify_all();
  return true;
}

// ---- The run loop ----

void stationFlow::run(const base::Context& ctx) {
  for (;;) {
    modeReq req;
    std::optional<base::Context> session;
    {
      // Makes the end of ctx wake the wait below, which otherwise looks again only when a slot is
      // filled. Declared before the lock, it is taken down after the lock is released.
      auto wake = slots_.wakeOnDone(ctx);
      std::unique_lock lock(slots_.mu);
      slots_.cv.wait(lock, [&] { return ctx.Done() || slots_.reqs.has_value(); });
      if (ctx.Done()) return;
      req = std::move(*slots_.reqs);
      // Moving out of an optional leaves it engaged; without the reset the loop would run the same
      // request again.
      slots_.reqs.reset();
      // Taking the request and publishing its session's cancel happen in one
      // step, so a mode change that comes in between always ends the session.
      session = base::Context::WithCancel(ctx);
      slots_.cancel = session;
    }

    switch (req.mode) {
      case station::WorkMode::Release:
        if (chip_.present()) {
          releaseSession(parts_).run(*session);
        } else {
          refuseChipScreen(std::string(kNoReaderRelease));
        }
        break;
      case station::WorkMode::BatchVoid:
        if (chip_.present()) {
          batchSession(parts_).run(*session, req.reason);
        } else {
          refuseBatchScreen();
        }
        break;
      // Needs no reader check: this session is fed by scanned codes through OfferSerial.
      case station::WorkMode::VoidTap:
        armedSession(parts_).run(*session);
        break;
      case station::WorkMode::Fill:
        idle();
        break;
    }

    session->Cancel();
    // A mode change that came in meanwhile has already taken the handle, and its request stays in
    // slots_.reqs for the next turn. Clearing relink makes OfferFill refuse labels again.
    std::lock_guard lock(slots_.mu);
    slots_.cancel.reset();
    slots_.relink.clear();
    // A waiting sticker code is left: it belongs to the arming it moved on,
    // which may be the next session's (see HandOffs::freshSerial).
  }
}

void stationFlow::idle() {
  vial_.showOff();
  // The server's mode may have moved on since this request was queued, and the ready card would
  // then be wrong.
  if (ui_.WorkMode() == station::WorkMode::Fill) screen_.uiReady();
}

// Runs on the loop with slots_.mu free, as it must: the return to Fill comes back through
// EnterMode, which takes that lock.
void stationFlow::refuseChipScreen(const std::string& text) {
  base::Logf("skip", "{}", text);
  station::Vial v;
  v.step = station::VialStep::Result;
  v.title = "This station has no chip reader";
  v.message = text +
              " Use \"Release / void a vial\" on the Fill Station screen and scan the code printed on the vial's "
              "sticker. Nothing was changed.";
  v.tone = station::Tone::Bad;
  vial_.stick(std::move(v));
  (void)ui_.RequestMode(station::WorkMode::Fill, "");
}

void stationFlow::refuseBatchScreen() {
  base::Logf("skip", "batch void needs a chip reader, and this station has none");
  station::Batch b;
  b.message =
      "A batch void reads every chip in the tray, and this station has no reader. Release the vials one at a time "
      "with \"Release / void a vial\" on the Fill Station screen, scanning each sticker's code.";
  ui_.PublishBatch(std::move(b));
  (void)ui_.RequestMode(station::WorkMode::Fill, "");
}

// ---- Undoing a recent link ----

void stationFlow::unlinkOne(const std::string& serial) {
  (void)unlinker_.unlink({.asked = UnlinkAsked::RecentLink,
                          .mode = UnlinkMode::Release,
                          .serial = serial,
                          .reason = binding::Reason::Other,
                          .ok_suffix = " (recent links)"});
}

// ---- Hand-offs from the scan loops ----

bool armedRefuseFill(Screen& screen, const classify::FillData& fill) {
  if (!screen.server().ScanWhileArmed()) return false;
  base::Logf("skip", "fill rx={} not taken: the station is armed to release a vial", base::LogText(fill.RxNumber));
  screen.uiHeldOff(fill, station::WorkMode::VoidTap);
  return true;
}

// False leaves the scan to the caller. OfferSerial checks the arming itself, so a serial needs no
// such check here.
bool armedScan(Screen& screen, serialTaker* taker, classify::Kind kind, const std::string& serial,
               const std::optional<classify::FillData>& fill) {
  switch (kind) {
    case classify::Kind::Fill:
      return fill && armedRefuseFill(screen, *fill);
    case classify::Kind::Serial:
      return taker != nullptr && taker->OfferSerial(serial);
    default:
      return false;
  }
}

}  // namespace agent
