#include "flow/stationflow.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "binding/reason.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "nfc/errors.h"
#include "serialcode/serialcode.h"

namespace agent {
namespace {

constexpr std::string_view kNoReaderRelease =
    "Release & Void reads the chip on the vial in your hand, and this station has no reader.";

base::Error sentence(std::string text) { return base::Error::Msg(std::move(text)); }

}  // namespace

stationFlow::stationFlow(Screen& screen, ReaderFlags& reader, std::shared_ptr<binding::Client> client,
                         std::shared_ptr<nfc::Tag> tag, std::string station, ChipTimings timings)
    : screen_(screen),
      ui_(screen.server()),
      reader_health_(reader),
      client_(std::move(client)),
      tag_(std::move(tag)),
      station_(std::move(station)),
      timings_(timings) {}

std::unique_ptr<stationFlow> newStationFlow(Screen& screen, ReaderFlags& reader,
                                            std::shared_ptr<binding::Client> client, std::shared_ptr<nfc::Tag> tag,
                                            std::string station) {
  return std::make_unique<stationFlow>(screen, reader, std::move(client), std::move(tag), std::move(station));
}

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

// Wakes every wait on mu_ when ctx ends. Registered before mu_ is taken: a
// context that has ended already runs the callback at once, on this thread.
base::Context::Registration stationFlow::wakeOnDone(const base::Context& ctx) {
  return ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

// ---- Controller operations ----

void stationFlow::EnterMode(station::WorkMode mode, const std::string& reason) {
  std::optional<base::Context> running;
  {
    std::lock_guard lock(mu_);
    running.swap(cancel_);
    reqs_ = modeReq{mode, binding::ParseReason(reason)};
    cv_.notify_all();
  }
  // Cancelled outside mu_: the session's waits take mu_ when they wake.
  if (running) running->Cancel();
}

base::Status stationFlow::Vial(const station::Action& action) {
  using station::Act;
  const Act act = action.act;
  const bool acts = act == Act::Void || act == Act::Relink || act == Act::Release;
  if (act == Act::Unknown) return base::Fail(sentence("That is not something this screen can do."));
  // The reason is parsed here, once: what is queued carries it as a code.
  decision d{act, action.serial, {}};
  if (acts) {
    auto reason = binding::ParseReason(action.reason);
    if (!reason) return base::Fail(sentence("Pick why this vial is coming back first."));
    d.reason = std::move(*reason);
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
  if (act == Act::Next) {
    nextVial(action.serial);
    return {};
  }
  std::lock_guard lock(mu_);
  decisions_ = std::move(d);
  cv_.notify_all();
  return {};
}

base::Status stationFlow::Unlink(const std::string& serial) {
  if (!client_) return base::Fail(sentence("This station is not connected to the cloud, so nothing was changed."));
  if (serial.empty())
    return base::Fail(sentence("That vial has no serial on this station, so there is nothing to release."));
  if (!tasks_.Go([this, serial](const base::Context&) { unlinkOne(serial); })) {
    return base::Fail(sentence("The station is shutting down."));
  }
  return {};
}

void stationFlow::usePairing(std::function<void(const std::string&)> forget) {
  std::lock_guard lock(mu_);
  forget_ = std::move(forget);
}

void stationFlow::forgetPaired(const std::string& serial) {
  std::function<void(const std::string&)> forget;
  {
    std::lock_guard lock(mu_);
    forget = forget_;
  }
  if (forget) forget(serial);
}

void stationFlow::useSettingsFile(std::string path) {
  std::lock_guard lock(mu_);
  settings_file_ = std::move(path);
}

bool stationFlow::OfferFill(const classify::FillData& fill) {
  std::lock_guard lock(mu_);
  if (relink_.empty()) return false;
  fills_ = fill;
  cv_.notify_all();
  return true;
}

bool stationFlow::OfferSerial(const std::string& serial) {
  std::uint64_t arm = 0;
  if (!ui_ || !ui_.ArmedScan(&arm)) return false;
  std::lock_guard lock(mu_);
  serials_ = serial;
  serial_arm_ = arm;
  cv_.notify_all();
  return true;
}

// ---- The run loop ----

void stationFlow::run(const base::Context& ctx) {
  for (;;) {
    modeReq req;
    std::optional<base::Context> session;
    {
      auto wake = wakeOnDone(ctx);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || reqs_.has_value(); });
      if (ctx.Done()) return;
      req = std::move(*reqs_);
      reqs_.reset();
      // Taking the request and publishing its session's cancel happen in one
      // step, so a mode change that comes in between always ends the session.
      session = base::Context::WithCancel(ctx);
      cancel_ = session;
    }

    switch (req.mode) {
      case station::WorkMode::Release:
        if (hasReader()) {
          releaseSession(*session);
        } else {
          refuseChipScreen(std::string(kNoReaderRelease));
        }
        break;
      case station::WorkMode::BatchVoid:
        if (hasReader()) {
          batchSession(*session, req.reason);
        } else {
          refuseBatchScreen();
        }
        break;
      case station::WorkMode::VoidTap:
        armedSession(*session);
        break;
      case station::WorkMode::Fill:
        idle();
        break;
    }

    session->Cancel();
    std::lock_guard lock(mu_);
    cancel_.reset();
    relink_.clear();
    // A waiting sticker code is left: it belongs to the arming it moved on,
    // which may be the next session's (see freshSerial).
  }
}

void stationFlow::idle() {
  {
    std::lock_guard shown(shown_mu_);
    // A warning that the vial must not be handed out (a release or void the
    // cloud has not confirmed) stays until the operator has read it and
    // pressed next, also when the station goes back to filling.
    if (!shown_warning_) {
      setSticky(false);
      station::Vial v;
      v.step = station::VialStep::Off;
      showVialLocked(std::move(v));
    } else {
      base::Logf("skip", "serial={}: the not-confirmed warning stays on screen until it is read", shown_serial_);
    }
  }
  if (ui_.WorkMode() == station::WorkMode::Fill) screen_.uiReady();
}

void stationFlow::refuseChipScreen(const std::string& text) {
  base::Logf("skip", "{}", text);
  station::Vial v;
  v.step = station::VialStep::Result;
  v.title = "This station has no chip reader";
  v.message = text +
              " Use \"Release / void a vial\" on the Fill Station screen and scan the code printed on the vial's "
              "sticker. Nothing was changed.";
  v.tone = station::Tone::Bad;
  stick(std::move(v));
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

void stationFlow::releaseSession(const base::Context& ctx) {
  base::Logf("start", "release mode on: place a vial on the reader");
  setSticky(false);
  while (!ctx.Done()) {
    publishWaiting();
    if (!awaitChip(ctx)) break;
    std::string serial = readChip(ctx);
    if (!serial.empty()) oneVial(ctx, serial);
    settle(ctx);
  }
  closeTag();
  base::Logf("stop", "release mode off");
}

// ---- Sticky results ----

void stationFlow::stick(station::Vial v) {
  v.sticky = true;
  std::lock_guard shown(shown_mu_);
  setSticky(true);
  showVialLocked(std::move(v));
}

void stationFlow::setSticky(bool b) {
  std::lock_guard lock(mu_);
  sticky_ = b;
}

void stationFlow::showVial(station::Vial v) {
  std::lock_guard shown(shown_mu_);
  showVialLocked(std::move(v));
}

void stationFlow::showVialLocked(station::Vial v) {
  shown_step_ = v.step;
  shown_serial_ = v.serial;
  shown_warning_ = v.step == station::VialStep::Result && v.sticky && v.tone == station::Tone::Warn;
  ui_.PublishVial(std::move(v));
}

void stationFlow::publishWaiting() {
  std::lock_guard shown(shown_mu_);
  publishWaitingLocked();
}

void stationFlow::publishWaitingLocked() {
  {
    std::lock_guard lock(mu_);
    if (sticky_) return;
  }
  station::Vial v;
  v.step = station::VialStep::Waiting;
  v.title = "Place the vial on the reader";
  v.message =
      "Lay it flat and hold it still. The station reads the serial off the chip and shows you what it is linked to "
      "before anything is changed.";
  showVialLocked(std::move(v));
}

void stationFlow::nextVial(const std::string& serial) {
  std::lock_guard shown(shown_mu_);
  // A late press, sent for a result that has since been replaced, must not
  // hide the vial that is on the screen now.
  if (shown_step_ != station::VialStep::Result || shown_serial_ != serial) {
    base::Logf("skip", "next for {} ignored: the screen shows {} {}", base::Quote(serial), station::Word(shown_step_),
               base::Quote(shown_serial_));
    return;
  }
  setSticky(false);
  const station::WorkMode mode = ui_.WorkMode();
  if (mode == station::WorkMode::Release) {
    publishWaitingLocked();
  } else if (mode == station::WorkMode::Fill) {
    // A warning kept past the return to filling, now read.
    station::Vial v;
    v.step = station::VialStep::Off;
    showVialLocked(std::move(v));
  }
}

// ---- The chip ----

bool sleepCtx(const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }

void stationFlow::closeTag() {
  if (tag_) (void)tag_->Close();
}

bool stationFlow::awaitChipWith(const base::Context& ctx,
                                const std::function<void(const base::Error&)>& onReaderError) {
  std::optional<std::string> reported;
  while (!ctx.Done()) {
    auto st = tag_->WaitForCard(ctx, timings_.wait);
    if (st) {
      reader_health_.noteReader(st);
      return true;
    }
    if (ctx.Done()) break;
    if (st.error().Is(nfc::ErrNoChip)) continue;
    reader_health_.noteReaderDown();
    // A reader that keeps failing the same way is reported once, not every
    // few seconds for as long as it stays unplugged.
    if (!reported || *reported != st.error().message()) {
      base::Logf("chip", "reader: {}", st.error());
      if (onReaderError) onReaderError(st.error());
      reported = st.error().message();
    }
    closeTag();
    if (!sleepCtx(ctx, timings_.retry)) break;
  }
  return false;
}

bool stationFlow::awaitChip(const base::Context& ctx) {
  return awaitChipWith(ctx, [this](const base::Error& err) {
    station::Vial v;
    v.step = station::VialStep::Result;
    v.title = "The reader is not answering";
    v.message = uiMessage(err);
    v.tone = station::Tone::Bad;
    stick(std::move(v));
  });
}

void stationFlow::settle(const base::Context& ctx) {
  while (!ctx.Done()) {
    closeTag();
    if (!tag_->WaitForCard(ctx, timings_.wait)) break;
    // Still there: look again shortly rather than reconnecting to the chip
    // back to back for as long as the vial sits on the reader.
    if (!sleepCtx(ctx, timings_.settlePause)) break;
  }
}

std::string stationFlow::readChip(const base::Context& ctx) {
  auto read = tag_->ReadSerial(ctx);
  if (!read) {
    if (!ctx.Done()) refuseChip(read.error());
    return "";
  }
  std::string serial = serialcode::Normalize(*read);
  if (auto valid = serialcode::Validate(serial); !valid) {
    base::Logf("chip", "REFUSED unreadable serial {}: {}", base::Quote(serial), valid.error());
    station::Vial v;
    v.step = station::VialStep::Result;
    v.title = "That chip did not read cleanly";
    v.message = fmt::format(
        "It read as {}, which is not an Corvane serial. Lift the vial, wipe the chip and the reader, and place it "
        "again. Nothing was changed.",
        base::Quote(serial));
    v.tone = station::Tone::Bad;
    stick(std::move(v));
    return "";
  }
  base::Logf("chip", "serial={}", serial);
  ui_.TouchMode();
  return serial;
}

void stationFlow::refuseChip(const base::Error& err) {
  base::Logf("chip", "REFUSED: {}", err);
  station::Vial v;
  v.step = station::VialStep::Result;
  v.title = err.Is(nfc::ErrMultipleChips) ? "Two chips detected, remove the old label" : "That chip could not be read";
  v.message = uiMessage(err) + " Nothing was changed.";
  v.tone = station::Tone::Bad;
  stick(std::move(v));
}

// ---- Hand-offs from the scan loops ----

bool armedRefuseFill(Screen& screen, const classify::FillData& fill) {
  if (!screen.server().ScanWhileArmed()) return false;
  base::Logf("skip", "fill rx={} not taken: the station is armed to release a vial", fill.RxNumber);
  screen.uiHeldOff(fill, station::WorkMode::VoidTap);
  return true;
}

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
