#include "flow/session.h"

#include <utility>

#include "base/log.h"
#include "base/quote.h"

namespace agent {

bool sleepCtx(const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }

// ---- Hand-offs ----

base::Context::Registration HandOffs::wakeOnDone(const base::Context& ctx) {
  return ctx.OnDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

bool HandOffs::freshSerial(std::uint64_t arm) {
  if (serials && serial_arm != arm) serials.reset();
  return serials.has_value();
}

// ---- The vial on the release screen ----

void VialScreen::show(station::Vial v) {
  std::lock_guard lock(mu_);
  showLocked(std::move(v));
}

void VialScreen::stick(station::Vial v) {
  v.sticky = true;
  std::lock_guard lock(mu_);
  sticky_ = true;
  showLocked(std::move(v));
}

void VialScreen::setSticky(bool b) {
  std::lock_guard lock(mu_);
  sticky_ = b;
}

void VialScreen::showLocked(station::Vial v) {
  step_ = v.step;
  serial_ = v.serial;
  warning_ = v.step == station::VialStep::Result && v.sticky && v.tone == station::Tone::Warn;
  ui_.PublishVial(std::move(v));
}

void VialScreen::showWaiting() {
  std::lock_guard lock(mu_);
  showWaitingLocked();
}

void VialScreen::showWaitingLocked() {
  if (sticky_) return;
  station::Vial v;
  v.step = station::VialStep::Waiting;
  v.title = "Place the vial on the reader";
  v.message =
      "Lay it flat and hold it still. The station reads the serial off the chip and shows you what it is linked to "
      "before anything is changed.";
  showLocked(std::move(v));
}

void VialScreen::showOff() {
  std::lock_guard lock(mu_);
  // A warning that the vial must not be handed out (a release or void the
  // cloud has not confirmed) stays until the operator has read it and
  // pressed next, also when the station goes back to filling.
  if (!warning_) {
    sticky_ = false;
    station::Vial v;
    v.step = station::VialStep::Off;
    showLocked(std::move(v));
  } else {
    base::Logf("skip", "serial={}: the not-confirmed warning stays on screen until it is read", serial_);
  }
}

void VialScreen::next(const std::string& serial) {
  std::lock_guard lock(mu_);
  // A late press, sent for a result that has since been replaced, must not
  // hide the vial that is on the screen now.
  if (step_ != station::VialStep::Result || serial_ != serial) {
    base::Logf("skip", "next for {} ignored: the screen shows {} {}", base::Quote(serial), station::Word(step_),
               base::Quote(serial_));
    return;
  }
  sticky_ = false;
  const station::WorkMode mode = ui_.WorkMode();
  if (mode == station::WorkMode::Release) {
    showWaitingLocked();
  } else if (mode == station::WorkMode::Fill) {
    // A warning kept past the return to filling, now read.
    station::Vial v;
    v.step = station::VialStep::Off;
    showLocked(std::move(v));
  }
}

// ---- Unlinks ----

UnlinkReport Unlinker::unlink(UnlinkFacts f) {
  f.answer = f.mode == UnlinkMode::Void ? client_->Void(f.serial, f.reason, station_, ctx_)
                                        : client_->Release(f.serial, f.reason, station_, ctx_);
  const UnlinkResult result = unlinkResultOf(f.answer);
  if (result == UnlinkResult::Queued) f.waiting = client_->PendingCount();
  UnlinkReport rep = reportUnlink(f);
  if (rep.cloud) ui_.SetCloud(*rep.cloud);
  if (result == UnlinkResult::Queued) ui_.SetQueued(f.waiting);
  for (const LogLine& l : rep.log) base::LogTagged(l.tag, l.text);
  if (confirmed(result)) forgetPaired(f.serial);
  // The row among the recent links: an unlink asked there hears every
  // result; elsewhere only a confirmed one ends its offer to unlink.
  if (confirmed(result) || f.asked == UnlinkAsked::RecentLink) ui_.FinishUnlink(f.serial, rep.row_ok, rep.row_note);
  return rep;
}

void Unlinker::usePairing(std::function<void(const std::string&)> forget) {
  std::lock_guard lock(mu_);
  forget_ = std::move(forget);
}

void Unlinker::forgetPaired(const std::string& serial) {
  std::function<void(const std::string&)> forget;
  {
    std::lock_guard lock(mu_);
    forget = forget_;
  }
  if (forget) forget(serial);
}

// ---- Screens shared by the sessions ----

station::Vial vialResult(const std::string& serial, std::string title, std::string message, station::Tone tone) {
  station::Vial v;
  v.step = station::VialStep::Result;
  v.serial = serial;
  v.title = std::move(title);
  v.message = std::move(message);
  v.tone = tone;
  return v;
}

const std::string kNotStock = "This chip is not Corvane stock";
const std::string kKeyTitle(kKeyRejectedTitle);
const std::string kKeyLookup =
    "Nothing can be looked up or released until it does. Ask the pharmacist to check api_key in pellion-agent.json. "
    "Nothing was changed.";
const std::string kAlreadyFree = "This chip is already free";
const std::string kNoCloud = "This station is not connected to the cloud, so nothing was changed.";

std::string notStock(const std::string& serial) {
  return "Serial " + serial +
         " is not in the registry, so there is nothing to release. It may be a chip from another system. Nothing was "
         "changed.";
}

}  // namespace agent
