// Undoing links at the station: one returned vial in release mode (look it
// up, show it, then leave, release, relink or void it on the operator's
// decision), the armed one-click release, and undoing a recent link.

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "binding/client.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "flow/submit.h"
#include "flow/unbind.h"
#include "nfc/errors.h"
#include "nfc/hex.h"
#include "pairing/engine.h"
#include "serialcode/serialcode.h"

namespace agent {
namespace {

constexpr std::string_view kOther = "other";

station::Vial result(const std::string& serial, std::string title, std::string message, station::Tone tone) {
  station::Vial v;
  v.step = station::VialStep::Result;
  v.serial = serial;
  v.title = std::move(title);
  v.message = std::move(message);
  v.tone = tone;
  return v;
}

// The screens shared by release mode and the armed release.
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

}  // namespace

// ---- One vial in release mode ----

void stationFlow::oneVial(const base::Context& ctx, const std::string& serial) {
  station::Vial reading;
  reading.step = station::VialStep::Reading;
  reading.serial = serial;
  reading.title = "Looking this vial up";
  reading.message = "Keep it on the reader.";
  showVial(std::move(reading));

  // The chip's UID, so that the chip acted on later is known to be this one.
  auto uid = tag_->UID(ctx);
  if (!uid) {
    if (!ctx.Done()) refuseChip(uid.error());
    return;
  }

  if (!client_) {
    base::Logf("lookup", "REFUSED serial={}: this station has no cloud to ask", serial);
    stick(result(serial, "This station is not connected to the cloud", kNoCloud, station::Tone::Bad));
    return;
  }
  Looked found = lookUp(ctx, *client_, serial);
  switch (found.kind) {
    case LookedKind::Ended:
      return;
    case LookedKind::NotInRegistry:
      stick(result(serial, kNotStock, notStock(serial), station::Tone::Bad));
      return;
    case LookedKind::NotBound:
      stick(result(serial, kAlreadyFree,
                   "Serial " + serial +
                       " is in the registry but is not linked to a fill, so there is nothing to release or void. "
                       "Nothing was changed.",
                   station::Tone::Warn));
      return;
    case LookedKind::KeyRejected:
      stick(result(serial, kKeyTitle, kKeyLookup, station::Tone::Bad));
      return;
    case LookedKind::Offline:
      ui_.SetCloud(false);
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
  if (act != Act::Cancel && !sameChipStill(serial, *uid)) return;
  if (act == Act::Cancel) {
    base::Logf("skip", "serial={} left linked", serial);
    showVial(result(serial, "Left as it is", "Nothing was changed. Lift the vial and place the next one.",
                    station::Tone::Info));
  } else if (act == Act::Release || act == Act::Relink) {
    carryOutRelease(ctx, act == Act::Relink, serial, decision->reason);
  } else if (act == Act::Void) {
    carryOutVoid(serial, decision->reason);
  }
}

bool stationFlow::sameChipStill(const std::string& serial, const nfc::Bytes& uid) {
  // Read afresh on the flow's own context, as the act that follows is: a
  // decision once taken is checked and carried out even if the mode changes.
  closeTag();
  auto now = tag_->UID(unlinks_);
  base::Expected<std::string> read = now ? tag_->ReadSerial(unlinks_) : base::Fail(now.error());
  if (!read) {
    const base::Error& err = read.error();
    if (err.Is(nfc::ErrNoChip)) {
      base::Logf("release", "REFUSED serial={}: the vial left the reader before it was changed", serial);
      stick(result(serial, "The vial left the reader",
                   "Serial " + serial +
                       " was not changed: the station checks the chip again just before it acts, and it was gone. "
                       "Place the vial on the reader again and choose once more. Nothing was changed.",
                   station::Tone::Bad));
    } else {
      refuseChip(err);
    }
    return false;
  }
  std::string serialNow = serialcode::Normalize(*read);
  if (serialNow != serial || *now != uid) {
    base::Logf("release", "REFUSED: reader now holds {} uid={}, expected {} uid={}", base::Quote(serialNow),
               nfc::Hex(*now), serial, nfc::Hex(uid));
    stick(result(serial, "A different chip is on the reader",
                 "The chip on the reader now is not the one the station read as " + serial +
                     ", so nothing was changed. Put that vial back on the reader, or lift this one and place the "
                     "vial you mean, then choose again.",
                 station::Tone::Bad));
    return false;
  }
  return true;
}

bool stationFlow::chipStillThere(const base::Context& ctx) {
  closeTag();
  return tag_->WaitForCard(ctx, timings_.wait).has_value();
}

void stationFlow::publishFound(const std::string& serial, const std::optional<binding::Binding>& found, bool offline) {
  setSticky(false);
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
  showVial(std::move(v));
}

void stationFlow::dropStaleDecision() {
  std::lock_guard lock(mu_);
  decisions_.reset();
}

std::optional<decision> stationFlow::awaitDecision(const base::Context& ctx, const std::string& serial) {
  for (;;) {
    decision a;
    bool got = false;
    {
      auto wake = wakeOnDone(ctx);
      std::unique_lock lock(mu_);
      // Between looks at the reader: a vial lifted while the operator
      // decides is no longer the one on the screen.
      cv_.wait_for(lock, timings_.settlePause, [&] { return ctx.Done() || decisions_.has_value(); });
      if (ctx.Done()) return std::nullopt;
      if (decisions_) {
        a = std::move(*decisions_);
        decisions_.reset();
        got = true;
      }
    }
    if (!got) {
      if (chipStillThere(ctx)) continue;
      if (!ctx.Done()) base::Logf("release", "serial={} lifted before a decision; nothing was changed", serial);
      return std::nullopt;
    }
    if (a.act == station::Act::Cancel || a.serial == serial) {
      ui_.TouchMode();
      return a;
    }
    base::Logf("release", "ignored a {} aimed at {} while {} is on the reader", station::ActName(a.act),
               base::Quote(a.serial), serial);
  }
}

unlinkReport stationFlow::unlink(UnlinkFacts f) {
  // The flow's own context, not the session's: a decision once taken is
  // carried out even if the work mode changes meanwhile.
  f.answer = f.mode == unlinkMode::Void ? client_->Void(f.serial, f.reason, station_, unlinks_)
                                        : client_->Release(f.serial, f.reason, station_, unlinks_);
  const UnlinkResult result = unlinkResultOf(f.answer);
  if (result == UnlinkResult::Queued) f.waiting = client_->PendingCount();
  unlinkReport rep = reportUnlink(f);
  if (rep.cloud) ui_.SetCloud(*rep.cloud);
  if (result == UnlinkResult::Queued) ui_.SetQueued(f.waiting);
  for (const logLine& l : rep.log) base::LogTagged(l.tag, l.text);
  if (confirmed(result)) forgetPaired(f.serial);
  // The row among the recent links: an unlink asked there hears every
  // result; elsewhere only a confirmed one ends its offer to unlink.
  if (confirmed(result) || f.asked == unlinkAsked::RecentLink) ui_.FinishUnlink(f.serial, rep.rowOk, rep.rowNote);
  return rep;
}

void stationFlow::carryOutRelease(const base::Context& ctx, bool relink, const std::string& serial,
                                  const binding::Reason& reason) {
  unlinkReport rep =
      unlink({.asked = unlinkAsked::ReleaseMode, .mode = unlinkMode::Release, .serial = serial, .reason = reason});
  if (!stands(rep.result)) {
    stick(result(serial, rep.title, rep.message, rep.tone));
    return;
  }
  // A confirmed release that goes on to a relink shows the relink wait
  // instead of its own result.
  if (!confirmed(rep.result) || !relink) {
    station::Vial v = result(serial, rep.title, rep.message, rep.tone);
    v.reason = reason.Code();
    if (confirmed(rep.result)) {
      showVial(std::move(v));
    } else {
      stick(std::move(v));
    }
  }
  if (relink) awaitRelink(ctx, serial, confirmed(rep.result));
}

void stationFlow::carryOutVoid(const std::string& serial, const binding::Reason& reason) {
  unlinkReport rep =
      unlink({.asked = unlinkAsked::ReleaseMode, .mode = unlinkMode::Void, .serial = serial, .reason = reason});
  // A queued void is not retired yet: the chip still opens the old
  // directions, and the warning that says so stays on the screen.
  station::Vial v = result(serial, rep.title, rep.message, rep.tone);
  if (stands(rep.result)) v.reason = reason.Code();
  if (confirmed(rep.result)) {
    showVial(std::move(v));
  } else {
    stick(std::move(v));
  }
}

void stationFlow::awaitRelink(const base::Context& ctx, const std::string& serial, bool released) {
  {
    std::lock_guard lock(mu_);
    relink_ = serial;
    // Only a label scanned, or a decision sent, from here on counts: a
    // second press while the release was under way is not a decision
    // about the relink.
    fills_.reset();
    decisions_.reset();
  }
  setSticky(false);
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
  showVial(std::move(screen));

  std::optional<classify::FillData> fill;
  std::optional<decision> decision;
  for (;;) {
    {
      auto wake = wakeOnDone(ctx);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || fills_.has_value() || decisions_.has_value(); });
      if (fills_) {
        fill = std::move(*fills_);
        fills_.reset();
      } else if (decisions_ && !ctx.Done()) {
        decision = std::move(*decisions_);
        decisions_.reset();
      }
      // Only a label, "cancel" or the end of the session ends the wait;
      // anything else leaves the released chip waiting for its label.
      if (fill || ctx.Done() || (decision && decision->act == station::Act::Cancel)) {
        // A label scanned from now on is an ordinary fill.
        relink_.clear();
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
      showVial(
          result(serial, "Chip " + serial + " is free and not linked to anything",
                 "Nothing else was changed. It keeps its serial, so it can be linked again whenever you are ready.",
                 station::Tone::Info));
    }
    return;
  }

  ui_.TouchMode();
  // A fresh connect: a vial lifted since the release reads as no chip rather
  // than as a session that broke.
  closeTag();
  auto read = tag_->ReadSerial(ctx);
  if (read) {
    std::string now = serialcode::Normalize(*read);
    if (now != serial) {
      base::Logf("relink", "REFUSED: reader now holds {}, expected {}", now, serial);
      stick(result(serial, "A different chip is on the reader",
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
    stick(result(serial, "That chip could not be read again",
                 uiMessage(read.error()) + " Serial " + serial + " is free but NOT linked to the corrected label.",
                 station::Tone::Bad));
    return;
  }

  finishRelink(serial, *fill, released);
}

// Links the released chip to the corrected label. The screen says "Linked"
// only when the cloud confirmed both the release and the link; anything else
// is the warning that the vial must not be handed out, with what did happen.
void stationFlow::finishRelink(const std::string& serial, const classify::FillData& fill, bool released) {
  pairing::Pair pair;
  pair.Serial = serial;
  pair.Fill = fill;
  pair.PairedAt = base::Now();
  const std::string queuedNote =
      "Saved on this station, not sent yet: until the cloud has it, this chip does not open the corrected label. Do "
      "not hand the vial to a patient.";
  binding::Result r = submitPair(screen_, *client_, station_, pair, LinkedBy::Chip, queuedNote);
  base::Logf("relink", "serial={} rx={} ndc={}", serial, fill.RxNumber, fill.NDC);
  const bool bound = r.Saved() && r.outcome == binding::Outcome::Posted;
  const bool queued = r.Saved() && r.outcome == binding::Outcome::Queued;
  auto withFill = [&](station::Vial v) {
    v.rx = fill.RxNumber;
    v.ndc = fill.NDC;
    return v;
  };
  if (released && bound) {
    showVial(withFill(result(serial, "Linked to the corrected label",
                             "Chip " + serial + " now taps to Rx " + fill.RxNumber +
                                 ". Stick the corrected label on the vial. Lift it and place the next one.",
                             station::Tone::Ok)));
    return;
  }
  const int waiting = client_->PendingCount();
  if (queued) {
    base::Logf("relink", "NOT CONFIRMED serial={}: {}", serial,
               released ? "the link waits in the queue" : "the release and the link wait in the queue");
    if (!released) {
      stick(withFill(result(
          serial, std::string(kNotConfirmed),
          fmt::format("Serial {} could not be released because the cloud is unreachable, and its link to Rx {} waits "
                      "behind the release. Both are saved on this station and go up by themselves when the "
                      "connection is back ({} waiting). Until then the chip still taps to the old directions. Do not "
                      "hand this vial to a patient.",
                      serial, fill.RxNumber, waiting),
          station::Tone::Warn)));
    } else {
      stick(withFill(result(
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
  stick(withFill(result(serial, "The corrected label was not linked", message, station::Tone::Bad)));
}

// ---- Armed release ----

void stationFlow::armedSession(const base::Context& ctx) {
  base::Logf("start", "{}",
             hasReader() ? "armed: the next chip tapped, or sticker code scanned, is released"
                         : "armed: the next sticker code scanned is released");
  // The arming this session serves: a sticker scanned for an earlier one,
  // or for a later one while this session winds down, is not its to take.
  const std::uint64_t arm = ui_.ArmId();
  armedVial got = awaitArmedVial(ctx, arm);
  if (got.chip && !ui_.ArmedTap()) {
    // A sticker code that moved the arming on while the chip was being
    // noticed is the one to release.
    std::lock_guard lock(mu_);
    if (freshSerial(arm)) {
      got.serial = std::move(*serials_);
      serials_.reset();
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
  closeTag();
  // Every way out leaves the arming finished or ended: one that is still
  // armed or working here (the session was ended during the lookup, or
  // before anything came) would otherwise wait for good.
  if (ui_.AbandonArm(arm, "The one-click release ended before a vial was released. Nothing was changed.")) {
    base::Logf("release", "armed release ended before a vial was released; nothing was changed");
  }
  base::Logf("stop", "armed release off");
}

bool stationFlow::freshSerial(std::uint64_t arm) {
  if (serials_ && serial_arm_ != arm) serials_.reset();
  return serials_.has_value();
}

stationFlow::armedVial stationFlow::awaitArmedVial(const base::Context& ctx, std::uint64_t arm) {
  auto takeSerial = [this, arm](armedVial& got) {
    if (freshSerial(arm)) {
      got.serial = std::move(*serials_);
      serials_.reset();
    }
  };
  armedVial got;
  if (!hasReader()) {
    auto wake = wakeOnDone(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || freshSerial(arm); });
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
      bool chip = awaitChipWith(chipWait, [this](const base::Error& err) { armReaderDown(err); });
      std::lock_guard lock(mu_);
      found = chip;
      ended = true;
      cv_.notify_all();
    });
    {
      auto wake = wakeOnDone(ctx);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || ended || freshSerial(arm); });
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

void stationFlow::armReaderDown(const base::Error& err) {
  ui_.FinishArm("", "The reader is not answering", uiMessage(err) + " Nothing was changed.", station::Tone::Bad);
}

void stationFlow::releaseTapped(const base::Context& ctx) {
  auto read = tag_->ReadSerial(ctx);
  if (!read) {
    if (ctx.Done()) return;
    base::Logf("chip", "REFUSED: {}", read.error());
    ui_.FinishArm("",
                  read.error().Is(nfc::ErrMultipleChips) ? "Two chips detected, remove the old label"
                                                         : "That chip could not be read",
                  uiMessage(read.error()) + " Nothing was changed. Press the button again to try once more.",
                  station::Tone::Bad);
    return;
  }
  std::string serial = serialcode::Normalize(*read);
  if (auto valid = serialcode::Validate(serial); !valid) {
    base::Logf("chip", "REFUSED unreadable serial {}: {}", base::Quote(serial), valid.error());
    ui_.FinishArm("", "That chip did not read cleanly",
                  fmt::format("It read as {}, which is not an Corvane serial. Wipe the chip and the reader, then press "
                              "the button again. Nothing was changed.",
                              base::Quote(serial)),
                  station::Tone::Bad);
    return;
  }
  base::Logf("chip", "serial={}", serial);
  releaseSerial(ctx, serial);
}

void stationFlow::releaseSerial(const base::Context& ctx, const std::string& serial) {
  ui_.ArmReading(serial);
  if (!client_) {
    base::Logf("release", "FAILED serial={}: this station has no cloud to ask", serial);
    ui_.FinishArm(serial, "The release did not go through", kNoCloud, station::Tone::Bad);
    return;
  }
  Looked found = lookUp(ctx, *client_, serial);
  switch (found.kind) {
    case LookedKind::Ended:
      return;
    case LookedKind::NotInRegistry:
      ui_.FinishArm(serial, kNotStock, notStock(serial), station::Tone::Bad);
      return;
    case LookedKind::NotBound:
      ui_.FinishArm(serial, kAlreadyFree,
                    "Serial " + serial +
                        " is in the registry but is not linked to a fill, so there was nothing to release. Nothing "
                        "was changed.",
                    station::Tone::Warn);
      return;
    case LookedKind::KeyRejected:
      ui_.FinishArm(serial, kKeyTitle, kKeyLookup, station::Tone::Bad);
      return;
    case LookedKind::Offline:
      ui_.SetCloud(false);
      break;
    case LookedKind::Bound:
      break;
  }
  armRelease(serial, found.binding);
}

void stationFlow::armRelease(const std::string& serial, const std::optional<binding::Binding>& found) {
  unlinkReport rep = unlink({.asked = unlinkAsked::Armed,
                             .mode = unlinkMode::Release,
                             .serial = serial,
                             .reason = binding::Reason(std::string(kOther)),
                             .rx = found ? found->rx_number : std::string(),
                             .okSuffix = " (one-click)"});
  ui_.FinishArm(serial, rep.title, rep.message, rep.tone);
}

// ---- Undoing a recent link ----

void stationFlow::unlinkOne(const std::string& serial) {
  (void)unlink({.asked = unlinkAsked::RecentLink,
                .mode = unlinkMode::Release,
                .serial = serial,
                .reason = binding::Reason(std::string(kOther)),
                .okSuffix = " (recent links)"});
}

}  // namespace agent
