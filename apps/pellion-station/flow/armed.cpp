// The armed one-click release: the next chip tapped, or sticker code
// scanned, is released.
#include "flow/armed.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/tasks.h"
#include "binding/client.h"
#include "flow/screen.h"
#include "flow/unbind.h"
#include "nfc/errors.h"
#include "serialcode/serialcode.h"

namespace agent {

void armedSession::run(const base::Context& ctx) {
  base::Logf("start", "{}",
             p_.chip.present() ? "armed: the next chip tapped, or sticker code scanned, is released"
                               : "armed: the next sticker code scanned is released");
  // The arming this session serves: a sticker scanned for an earlier one,
  // or for a later one while this session winds down, is not its to take.
  const std::uint64_t arm = p_.ui.ArmId();
  ArmedVial got = awaitArmedVial(ctx, arm);
  if (got.chip && !p_.ui.ArmedTap()) {
    // A sticker code that moved the arming on while the chip was being
    // noticed is the one to release.
    std::lock_guard lock(p_.slots.mu);
    if (p_.slots.freshSerial(arm)) {
      got.serial = std::move(*p_.slots.serials);
      p_.slots.serials.reset();
    }
    got.chip = false;
    if (!got.serial) base::Logf("release", "a chip arrived after the armed window closed; nothing was changed");
  }
  if (got.chip) {
    releaseTapped(ctx);
  } else if (got.serial) {
    base::Logf("release", "armed: sticker code {} scanned", *got.serial);
    releaseSerial(ctx, *got.serial);
  }
  p_.chip.closeTag();
  // Every way out leaves the arming finished or ended: one that is still
  // armed or working here (the session was ended during the lookup, or
  // before anything came) would otherwise wait for good.
  if (p_.ui.AbandonArm(arm, "The one-click release ended before a vial was released. Nothing was changed.")) {
    base::Logf("release", "armed release ended before a vial was released; nothing was changed");
  }
  base::Logf("stop", "armed release off");
}

armedSession::ArmedVial armedSession::awaitArmedVial(const base::Context& ctx, std::uint64_t arm) {
  auto takeSerial = [this, arm](ArmedVial& got) {
    if (p_.slots.freshSerial(arm)) {
      got.serial = std::move(*p_.slots.serials);
      p_.slots.serials.reset();
    }
  };
  ArmedVial got;
  if (!p_.chip.present()) {
    auto wake = p_.slots.wakeOnDone(ctx);
    std::unique_lock lock(p_.slots.mu);
    p_.slots.cv.wait(lock, [&] { return ctx.Done() || p_.slots.freshSerial(arm); });
    if (!ctx.Done()) takeSerial(got);
    return got;
  }

  // The chip is waited for on a task of this wait's own, ended and joined
  // before the wait returns; a scanned code wakes the wait below.
  base::Context child = base::Context::WithCancel(ctx);
  bool ended = false, found = false;
  {
    base::TaskGroup waiting;
    waiting.Go(child, [&](const base::Context& chipWait) {
      bool chip = p_.chip.awaitChipWith(chipWait, [this](const base::Error& err) { armReaderDown(err); });
      std::lock_guard lock(p_.slots.mu);
      found = chip;
      ended = true;
      p_.slots.cv.notify_all();
    });
    {
      auto wake = p_.slots.wakeOnDone(ctx);
      std::unique_lock lock(p_.slots.mu);
      p_.slots.cv.wait(lock, [&] { return ctx.Done() || ended || p_.slots.freshSerial(arm); });
      if (!ctx.Done()) {
        // A scanned code has already moved the arming on; it wins over a chip
        // noticed at the same moment.
        takeSerial(got);
        got.chip = !got.serial && ended && found;
      }
    }
    child.Cancel();
  }
  return got;
}

void armedSession::armReaderDown(const base::Error& err) {
  p_.ui.FinishArm("", "The reader is not answering", uiMessage(err) + " Nothing was changed.", station::Tone::Bad);
}

void armedSession::releaseTapped(const base::Context& ctx) {
  auto read = p_.chip.tag().ReadSerial(ctx);
  if (!read) {
    if (ctx.Done()) return;
    base::Logf("chip", "REFUSED: {}", read.error());
    p_.ui.FinishArm("",
                    read.error().Is(nfc::ErrMultipleChips) ? "Two chips detected, remove the old label"
                                                           : "That chip could not be read",
                    uiMessage(read.error()) + " Nothing was changed. Press the button again to try once more.",
                    station::Tone::Bad);
    return;
  }
  std::string serial = serialcode::Normalize(*read);
  if (auto valid = serialcode::Validate(serial); !valid) {
    base::Logf("chip", "REFUSED unreadable serial {}: {}", base::Quote(serial), valid.error());
    p_.ui.FinishArm(
        "", "That chip did not read cleanly",
        fmt::format("It read as {}, which is not an Corvane serial. Wipe the chip and the reader, then press "
                    "the button again. Nothing was changed.",
                    base::Quote(serial)),
        station::Tone::Bad);
    return;
  }
  base::Logf("chip", "serial={}", serial);
  releaseSerial(ctx, serial);
}

void armedSession::releaseSerial(const base::Context& ctx, const std::string& serial) {
  p_.ui.ArmReading(serial);
  if (!p_.client) {
    base::Logf("release", "FAILED serial={}: this station has no cloud to ask", serial);
    p_.ui.FinishArm(serial, "The release did not go through", kNoCloud, station::Tone::Bad);
    return;
  }
  Looked found = lookUp(ctx, *p_.client, serial);
  switch (found.kind) {
    case LookedKind::Ended:
      return;
    case LookedKind::NotInRegistry:
      p_.ui.FinishArm(serial, kNotStock, notStock(serial), station::Tone::Bad);
      return;
    case LookedKind::NotBound:
      p_.ui.FinishArm(serial, kAlreadyFree,
                      "Serial " + serial +
                          " is in the registry but is not linked to a fill, so there was nothing to release. Nothing "
                          "was changed.",
                      station::Tone::Warn);
      return;
    case LookedKind::KeyRejected:
      p_.ui.FinishArm(serial, kKeyTitle, kKeyLookup, station::Tone::Bad);
      return;
    case LookedKind::Offline:
      p_.ui.SetCloud(false);
      break;
    case LookedKind::Bound:
      break;
  }
  armRelease(serial, found.binding);
}

void armedSession::armRelease(const std::string& serial, const std::optional<binding::Binding>& found) {
  UnlinkReport rep = p_.unlinks.unlink({.asked = UnlinkAsked::Armed,
                                        .mode = UnlinkMode::Release,
                                        .serial = serial,
                                        .reason = binding::Reason::Other,
                                        .rx = found ? found->rx_number : std::string(),
                                        .ok_suffix = " (one-click)"});
  p_.ui.FinishArm(serial, rep.title, rep.message, rep.tone);
}

}  // namespace agent
