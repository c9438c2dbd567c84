// One returned vial after another in release mode: look it up, show it,
// then leave, release, relink or void it on the operator's decision.
#include "flow/release.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "binding/client.h"
#include "flow/screen.h"
#include "flow/submit.h"
#include "flow/unbind.h"
#include "nfc/errors.h"
#include "pairing/engine.h"
#include "serialcode/serialcode.h"

namespace agent {

void releaseSession::run(const base::Context& ctx) {
  base::Logf("start", "release mode on: place a vial on the reader");
  p_.vial.setSticky(false);
  while (!ctx.Done()) {
    p_.vial.showWaiting();
    if (!p_.chip.awaitChip(ctx)) break;
    std::string serial = p_.chip.readChip(ctx);
    if (!serial.empty()) oneVial(ctx, serial);
    p_.chip.settle(ctx);
  }
  p_.chip.closeTag();
  base::Logf("stop", "release mode off");
}

// ---- One vial in release mode ----

void releaseSession::oneVial(const base::Context& ctx, const std::string& serial) {
  station::Vial reading;
  reading.step = station::VialStep::Reading;
  reading.serial = serial;
  reading.title = "Looking this vial up";
  reading.message = "Keep it on the reader.";
  p_.vial.show(std::move(reading));

  // The chip's UID, so that the chip acted on later is known to be this one.
  auto uid = p_.chip.tag().UID(ctx);
  if (!uid) {
    if (!ctx.Done()) p_.chip.refuseChip(uid.error());
    return;
  }

  if (!p_.client) {
    base::Logf("lookup", "REFUSED serial={}: this station has no cloud to ask", serial);
    p_.vial.stick(vialResult(serial, "This station is not connected to the cloud", kNoCloud, station::Tone::Bad));
    return;
  }
  Looked found = lookUp(ctx, *p_.client, serial);
  switch (found.kind) {
    case LookedKind::Ended:
      return;
    case LookedKind::NotInRegistry:
      p_.vial.stick(vialResult(serial, kNotStock, notStock(serial), station::Tone::Bad));
      return;
    case LookedKind::NotBound:
      p_.vial.stick(
          vialResult(serial, kAlreadyFree,
                     "Serial " + serial +
                         " is in the registry but is not linked to a fill, so there is nothing to release or void. "
                         "Nothing was changed.",
                     station::Tone::Warn));
      return;
    case LookedKind::KeyRejected:
      p_.vial.stick(vialResult(serial, kKeyTitle, kKeyLookup, station::Tone::Bad));
      return;
    case LookedKind::Offline:
      p_.ui.SetCloud(false);
      break;
    case LookedKind::Bound:
      break;
  }
  if (ctx.Done()) return;

  // A decision sent for an earlier vial must not act on this one. It is
  // dropped before this vial is shown, so that nothing the operator sends
  // about the vial on the screen can be lost.
  dropStaleDecision();
  publishFound(serial, found.binding, found.kind == LookedKind::Offline);
  auto decision = awaitDecision(ctx, serial);
  if (!decision) return;

  using station::Act;
  const Act act = decision->act;
  if (act != Act::Cancel && !p_.chip.sameChipStill(p_.own, serial, *uid)) return;
  if (act == Act::Cancel) {
    base::Logf("skip", "serial={} left linked", serial);
    p_.vial.show(vialResult(serial, "Left as it is", "Nothing was changed. Lift the vial and place the next one.",
                            station::Tone::Info));
  } else if (act == Act::Release || act == Act::Relink) {
    carryOutRelease(ctx, act == Act::Relink, serial, decision->reason);
  } else if (act == Act::Void) {
    carryOutVoid(serial, decision->reason);
  }
}

void releaseSession::publishFound(const std::string& serial, const std::optional<binding::Binding>& found,
                                  bool offline) {
  p_.vial.setSticky(false);
  station::Vial v;
  v.step = station::VialStep::Found;
  v.serial = serial;
  if (offline || !found) {
    v.tone = station::Tone::Warn;
    v.title = "Offline: what this chip is linked to cannot be confirmed";
    v.message = "Serial " + serial +
                " reads fine, but the cloud is unreachable, so check the printed label yourself before you go on. "
                "Anything you do next is saved here and sent when the station is back online.";
  } else {
    v.title = "This vial is linked to";
    v.rx = found->rx_number;
    v.ndc = found->ndc;
    v.sig = found->sig;
    v.filled = localMinute(found->paired_at);
  }
  p_.vial.show(std::move(v));
}

void releaseSession::dropStaleDecision() {
  std::lock_guard lock(p_.slots.mu);
  p_.slots.decisions.reset();
}

std::optional<Decision> releaseSession::awaitDecision(const base::Context& ctx, const std::string& serial) {
  for (;;) {
    Decision a;
    bool got = false;
    {
      auto wake = p_.slots.wakeOnDone(ctx);
      std::unique_lock lock(p_.slots.mu);
      // Between looks at the reader: a vial lifted while the operator
      // decides is no longer the one on the screen.
      p_.slots.cv.wait_for(lock, p_.chip.timings().settle_pause,
                           [&] { return ctx.Done() || p_.slots.decisions.has_value(); });
      if (ctx.Done()) return std::nullopt;
      if (p_.slots.decisions) {
        a = std::move(*p_.slots.decisions);
        p_.slots.decisions.reset();
        got = true;
      }
    }
    if (!got) {
      if (p_.chip.chipStillThere(ctx)) continue;
      if (!ctx.Done()) base::Logf("release", "serial={} lifted before a decision; nothing was changed", serial);
      return std::nullopt;
    }
    if (a.act == station::Act::Cancel || a.serial == serial) {
      p_.ui.TouchMode();
      return a;
    }
    base::Logf("release", "ignored a {} aimed at {} while {} is on the reader", station::ActName(a.act),
               base::Quote(a.serial), serial);
  }
}

void releaseSession::carryOutRelease(const base::Context& ctx, bool relink, const std::string& serial,
                                     const binding::Reason& reason) {
  UnlinkReport rep = p_.unlinks.unlink(
      {.asked = UnlinkAsked::ReleaseMode, .mode = UnlinkMode::Release, .serial = serial, .reason = reason});
  if (!stands(rep.result)) {
    p_.vial.stick(vialResult(serial, rep.title, rep.message, rep.tone));
    return;
  }
  // A confirmed release that goes on to a relink shows the relink wait
  // instead of its own result.
  if (!confirmed(rep.result) || !relink) {
    station::Vial v = vialResult(serial, rep.title, rep.message, rep.tone);
    v.reason = binding::ReasonCode(reason);
    if (confirmed(rep.result)) {
      p_.vial.show(std::move(v));
    } else {
      p_.vial.stick(std::move(v));
    }
  }
  if (relink) awaitRelink(ctx, serial, confirmed(rep.result));
}

void releaseSession::carryOutVoid(const std::string& serial, const binding::Reason& reason) {
  UnlinkReport rep = p_.unlinks.unlink(
      {.asked = UnlinkAsked::ReleaseMode, .mode = UnlinkMode::Void, .serial = serial, .reason = reason});
  // A queued void is not retired yet: the chip still opens the old
  // directions, and the warning that says so stays on the screen.
  station::Vial v = vialResult(serial, rep.title, rep.message, rep.tone);
  if (stands(rep.result)) v.reason = binding::ReasonCode(reason);
  if (confirmed(rep.result)) {
    p_.vial.show(std::move(v));
  } else {
    p_.vial.stick(std::move(v));
  }
}

void releaseSession::awaitRelink(const base::Context& ctx, const std::string& serial, bool released) {
  {
    std::lock_guard lock(p_.slots.mu);
    p_.slots.relink = serial;
    // Only a label scanned, or a decision sent, from here on counts: a
    // second press while the release was under way is not a decision
    // about the relink.
    p_.slots.fills.reset();
    p_.slots.decisions.reset();
  }
  p_.vial.setSticky(false);
  station::Vial screen;
  screen.step = station::VialStep::Relink;
  screen.serial = serial;
  if (released) {
    screen.title = "Chip " + serial + " is free. Scan the corrected label now";
    screen.message =
        "Keep the vial on the reader and beep the QR code on the corrected prescription label. The same chip is "
        "linked to it, with nothing written.";
    screen.tone = station::Tone::Info;
  } else {
    // The release waits in the queue: the chip still opens the old
    // directions, and the link to the corrected label will wait behind it.
    screen.title = "Not confirmed yet: scan the corrected label now";
    screen.message = "The release of chip " + serial +
                     " is saved on this station, not sent, so the chip still taps to the old directions. Keep the vial "
                     "on the reader and beep the QR code on the corrected prescription label; its link is saved "
                     "behind the release. Do not hand this vial to a patient.";
    screen.tone = station::Tone::Warn;
  }
  p_.vial.show(std::move(screen));

  std::optional<classify::FillData> fill;
  std::optional<Decision> decision;
  for (;;) {
    {
      auto wake = p_.slots.wakeOnDone(ctx);
      std::unique_lock lock(p_.slots.mu);
      p_.slots.cv.wait(lock,
                       [&] { return ctx.Done() || p_.slots.fills.has_value() || p_.slots.decisions.has_value(); });
      if (p_.slots.fills) {
        fill = std::move(*p_.slots.fills);
        p_.slots.fills.reset();
      } else if (p_.slots.decisions && !ctx.Done()) {
        decision = std::move(*p_.slots.decisions);
        p_.slots.decisions.reset();
      }
      // Only a label, "cancel" or the end of the session ends the wait;
      // anything else leaves the released chip waiting for its label.
      if (fill || ctx.Done() || (decision && decision->act == station::Act::Cancel)) {
        // A label scanned from now on is an ordinary fill.
        p_.slots.relink.clear();
        break;
      }
    }
    base::Logf("relink", "ignored a {} aimed at {} while serial={} waits for its corrected label",
               station::ActName(decision->act), base::Quote(decision->serial), serial);
    decision.reset();
  }
  if (!fill) {
    if (decision && decision->act == station::Act::Cancel) {
      base::Logf("relink", "skipped; serial={} left free", serial);
      p_.vial.show(
          vialResult(serial, "Chip " + serial + " is free and not linked to anything",
                     "Nothing else was changed. It keeps its serial, so it can be linked again whenever you are ready.",
                     station::Tone::Info));
    } else if (!released) {
      // The session ended (a mode change, the idle time-out) while the
      // release still waits in the queue: the warning outlives it.
      base::Logf("relink",
                 "NOT CONFIRMED serial={}: the wait for the corrected label ended; the release waits in the "
                 "queue and nothing is linked",
                 serial);
      p_.vial.stick(vialResult(
          serial, std::string(kNotConfirmed),
          "The release of chip " + serial +
              " is saved on this station, not sent, so the chip still taps to the old directions, and no corrected "
              "label was linked to it. Put the vial on the reader in Release & Void again once the connection is "
              "back. Do not hand this vial to a patient.",
          station::Tone::Warn));
    }
    return;
  }

  p_.ui.TouchMode();
  // A fresh connect: a vial lifted since the release reads as no chip rather
  // than as a session that broke.
  p_.chip.closeTag();
  auto read = p_.chip.tag().ReadSerial(ctx);
  if (read) {
    std::string now = serialcode::Normalize(*read);
    if (now != serial) {
      base::Logf("relink", "REFUSED: reader now holds {}, expected {}", base::LogText(now), serial);
      p_.vial.stick(
          vialResult(serial, "A different chip is on the reader",
                     "Expected " + serial + " and found " + now + ", so nothing was linked. Serial " + serial +
                         " is free but NOT linked to the corrected label. Put the right vial back on the reader and "
                         "start again.",
                     station::Tone::Bad));
      return;
    }
  } else if (read.error().Is(nfc::ErrNoChip)) {
    base::Logf("relink", "chip lifted before relink; linking serial={} anyway", serial);
  } else {
    base::Logf("relink", "REFUSED: could not re-read the chip: {}", read.error());
    p_.vial.stick(
        vialResult(serial, "That chip could not be read again",
                   uiMessage(read.error()) + " Serial " + serial + " is free but NOT linked to the corrected label.",
                   station::Tone::Bad));
    return;
  }

  finishRelink(serial, *fill, released);
}

// Links the released chip to the corrected label. The screen says "Linked"
// only when the cloud confirmed both the release and the link; anything else
// is the warning that the vial must not be handed out, with what did happen.
void releaseSession::finishRelink(const std::string& serial, const classify::FillData& fill, bool released) {
  pairing::Pair pair;
  pair.Serial = serial;
  pair.Fill = fill;
  pair.PairedAt = base::Now();
  const std::string queuedNote =
      "Saved on this station, not sent yet: until the cloud has it, this chip does not open the corrected label. Do "
      "not hand the vial to a patient.";
  binding::Result r = submitPair(p_.screen, *p_.client, p_.station, pair, LinkedBy::Chip, queuedNote);
  base::Logf("relink", "serial={} rx={} ndc={}", serial, base::LogText(fill.RxNumber), base::LogText(fill.NDC));
  const bool bound = r.Saved() && r.outcome == binding::Outcome::Posted;
  const bool queued = r.Saved() && r.outcome == binding::Outcome::Queued;
  auto withFill = [&](station::Vial v) {
    v.rx = fill.RxNumber;
    v.ndc = fill.NDC;
    return v;
  };
  if (released && bound) {
    p_.vial.show(withFill(vialResult(serial, "Linked to the corrected label",
                                     "Chip " + serial + " now taps to Rx " + fill.RxNumber +
                                         ". Stick the corrected label on the vial. Lift it and place the next one.",
                                     station::Tone::Ok)));
    return;
  }
  const int waiting = p_.client->PendingCount();
  if (queued) {
    base::Logf("relink", "NOT CONFIRMED serial={}: {}", serial,
               released ? "the link waits in the queue" : "the release and the link wait in the queue");
    if (!released) {
      p_.vial.stick(withFill(vialResult(
          serial, std::string(kNotConfirmed),
          fmt::format("Serial {} could not be released because the cloud is unreachable, and its link to Rx {} waits "
                      "behind the release. Both are saved on this station and go up by themselves when the "
                      "connection is back ({} waiting). Until then the chip still taps to the old directions. Do not "
                      "hand this vial to a patient.",
                      serial, fill.RxNumber, waiting),
          station::Tone::Warn)));
    } else {
      p_.vial.stick(withFill(vialResult(
          serial, "Not confirmed yet: this chip does not open the corrected label",
          fmt::format("Chip {} is free, and its link to Rx {} is saved on this station and goes up by itself when "
                      "the connection is back ({} waiting). Until then the chip opens no directions. Do not hand "
                      "this vial to a patient.",
                      serial, fill.RxNumber, waiting),
          station::Tone::Warn)));
    }
    return;
  }
  // The link was refused, or neither sent nor saved: nothing links the chip
  // to the corrected label.
  std::string why;
  if (!r.Saved()) {
    why = "it could be neither sent nor saved on this station";
  } else if (r.outcome == binding::Outcome::KeyRejected) {
    why = "the cloud would not accept this station's key";
  } else if (r.outcome == binding::Outcome::AlreadyBound) {
    why = "the cloud already has this serial linked to a fill";
  } else {
    why = failureText(r);
  }
  base::Logf("relink", "FAILED serial={} rx={}: {}", serial, base::Quote(fill.RxNumber), why);
  std::string message = "Chip " + serial + " is NOT linked to the corrected label: " + why + ".";
  message += released ? " The chip is free. Set the vial aside and link it again."
                      : fmt::format(
                            " Its release is saved on this station and not sent yet ({} waiting), so the chip "
                            "still taps to the old directions. Do not hand this vial to a patient.",
                            waiting);
  p_.vial.stick(withFill(vialResult(serial, "The corrected label was not linked", message, station::Tone::Bad)));
}

}  // namespace agent
