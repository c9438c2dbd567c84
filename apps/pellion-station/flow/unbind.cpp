/*
 * Turns the cloud client's answers about a serial into what the station logs and shows. A lookup
 * is sorted into one kind by its error, and a release or void answer is first reduced to one
 * result, from which a single report is filled for the log, screens, rows, batch and console. The
 * report builder sends nothing and writes no log itself: it returns the lines and texts, and the
 * caller picks the ones its surface needs. The lookup, by contrast, logs as it goes.
 */
#include "flow/unbind.h"

#include "base/log.h"
#include "base/quote.h"

#include <fmt/format.h>

namespace agent {

// Tests the specific refusals first, then the ended context, and takes what is left as Offline.
// The order matters: a definite refusal is still reported when ctx has ended in the meantime, and
// an error that comes with an ended ctx is not logged as an outage.
Looked lookUp(const base::Context& ctx, binding::Client& client, const std::string& serial) {
  auto found = client.Lookup(ctx, serial);
  if (found) {
    // The cloud's words are quoted: a line break in them forges no log line.
    base::Logf("lookup", "bound serial={} rx={} ndc={}", serial, base::Quote(found->rx_number),
               base::Quote(found->ndc));
    // The move comes after the log line, which still reads the binding's strings.
    return {LookedKind::Bound, std::move(*found), std::nullopt};
  }
  const base::Error& err = found.error();
  if (err.Is(binding::ErrNotInRegistry)) {
    base::Logf("lookup", "REFUSED serial={}: not in the registry", serial);
    return {LookedKind::NotInRegistry, std::nullopt, std::nullopt};
  }
  if (err.Is(binding::ErrNotBound)) {
    base::Logf("lookup", "REFUSED serial={}: not currently bound", serial);
    return {LookedKind::NotBound, std::nullopt, std::nullopt};
  }
  if (err.Is(binding::ErrKeyRejected)) {
    base::Logf("auth", "API key rejected by the lookup endpoint — check pellion-agent.json");
    return {LookedKind::KeyRejected, std::nullopt, std::nullopt};
  }
  // The error travels with Ended as well as Offline, so the caller can still see why the call
  // stopped.
  if (ctx.Done()) return {LookedKind::Ended, std::nullopt, err};
  base::Logf("lookup", "OFFLINE serial={}: {}", serial, err);
  return {LookedKind::Offline, std::nullopt, err};
}

// Reduces outcome, error and Saved() to one result. The outcome alone is not enough: Queued counts
// only if the request was really saved, and Deleted counts as Done only without an error. Outcomes
// that belong to linking, such as Posted, fall to Failed.
UnlinkResult unlinkResultOf(const binding::Result& r) {
  switch (r.outcome) {
    case binding::Outcome::Queued:
      return r.Saved() ? UnlinkResult::Queued : UnlinkResult::NotSaved;
    case binding::Outcome::KeyRejected:
      return UnlinkResult::KeyRejected;
    case binding::Outcome::Deleted:
      return r.error ? UnlinkResult::Failed : UnlinkResult::Done;
    case binding::Outcome::NotBound:
      // With an error this is a reason the client refused to send.
      return r.error ? UnlinkResult::Failed : UnlinkResult::AlreadyUnlinked;
    default:
      return UnlinkResult::Failed;
  }
}

std::string_view modeWord(UnlinkMode m) { return m == UnlinkMode::Void ? "void" : "release"; }

// The error wins over the outcome, since an answer can carry both: Deleted with an error reads as
// the error's message.
std::string failureText(const binding::Result& r) {
  if (r.error) return r.error->message();
  return fmt::format("The cloud answered {}", binding::OutcomeName(r.outcome));
}

std::string queuedLogLine(std::string_view what, const binding::Result& r) {
  if (r.error && r.error->Is(binding::ErrQueuedBehind)) {
    return fmt::format("{} waits behind an earlier request for it", what);
  }
  return fmt::format("offline {}", what);
}

std::string notConfirmedMessage(const std::string& serial, int waiting) {
  return fmt::format(
      "Serial {} could not be sent because the cloud is unreachable. It is saved on this station and goes up by "
      "itself when the connection is back ({} waiting). Until then the chip still taps to the old directions. Do not "
      "hand this vial to a patient.",
      serial, waiting);
}

namespace {

// Stands in for notConfirmedMessage when the request was held back by an earlier one. It does not
// call the cloud unreachable, because nothing was sent that could show it.
std::string behindMessage(const std::string& serial, int waiting) {
  return fmt::format(
      "Serial {} was not sent yet: it waits behind an earlier request for the same vial, saved on this station, and "
      "goes up by itself right after it ({} waiting). Until then the chip still taps to the old directions. Do not "
      "hand this vial to a patient.",
      serial, waiting);
}

// Changes only ASCII a to z and leaves other bytes alone, whatever the locale: "release" becomes
// "RELEASE" for the banner titles.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The confirmed result's screen or card, in the words of where it was asked.
void confirmedScreen(const UnlinkFacts& f, UnlinkReport& out) {
  const std::string& s = f.serial;
  out.tone = station::Tone::Ok;
  // Armed is tested before the mode, so an armed request gets the release wording whatever f.mode
  // holds.
  if (f.asked == UnlinkAsked::Armed) {
    out.title = "Vial " + s + " released";
    if (!f.rx.empty()) out.message = "Rx " + f.rx + " no longer opens when this chip is tapped. ";
    // Appended, not assigned, to keep the Rx sentence above when there is one. With an empty rx
    // the message starts here.
    out.message +=
        "The chip no longer opens a prescription page. It keeps its serial, so it can be linked again as it is, "
        "with nothing written to it. Recorded as: " +
        std::string(binding::ReasonLabel(f.reason)) + ".";
  } else if (f.mode == UnlinkMode::Void) {
    out.title = "Serial " + s + " is retired";
    out.message =
        "Put the chip in the HIPAA trash with the label. That serial is never issued again. Lift the vial and place "
        "the next one.";
  } else {
    out.title = "Chip " + s + " is free";
    out.message = "It keeps its serial, so it can be linked again as it is. Lift the vial and place the next one.";
  }
}

}  // namespace

// Fills the report from the facts alone. Fields a branch does not set keep their defaults, so
// cloud stays empty for a failed or unsaved request and the indicator is told nothing. Texts for
// all surfaces are filled without regard to who asked, apart from the wording that depends on
// f.asked.
UnlinkReport reportUnlink(const UnlinkFacts& f) {
  UnlinkReport out;
  out.result = unlinkResultOf(f.answer);
  const std::string& s = f.serial;
  const std::string mode(modeWord(f.mode));
  // Undoing a recent link is a release, logged as an unlink.
  const std::string tag = f.asked == UnlinkAsked::RecentLink ? "unlink" : mode;
  const std::string note = base::ErrorNote(f.answer.error);
  switch (out.result) {
    case UnlinkResult::Queued: {
      // Queued behind an earlier line for the same serial, it was not sent
      // at all: that says nothing of the cloud.
      const bool behind = f.answer.error && f.answer.error->Is(binding::ErrQueuedBehind);
      // Only a request that was tried and then queued marks the cloud as down. One held behind
      // another leaves the indicator as it was.
      if (!behind) out.cloud = false;
      // The error note goes after the whole line, as queuedLogLine leaves it out. An undo gives no
      // reason code, so its line starts "offline unlink serial=" or "unlink serial=".
      out.log.push_back(
          {"queue", queuedLogLine(f.asked == UnlinkAsked::RecentLink
                                      ? fmt::format("unlink serial={}", s)
                                      : fmt::format("{} serial={} reason={}", mode, s, binding::ReasonCode(f.reason)),
                                  f.answer) +
                        note});
      out.title = std::string(kNotConfirmed);
      out.message = behind ? behindMessage(s, f.waiting) : notConfirmedMessage(s, f.waiting);
      out.tone = station::Tone::Warn;
      out.row_note =
          "Saved on this station, not sent yet: until the cloud has it, this chip still opens the old directions. Do "
          "not hand the vial to a patient.";
      out.batch_status = station::BatchStatus::Queued;
      out.batch_row = "saved here, not confirmed by the cloud yet";
      out.batch_message = fmt::format(
          "Serial {} is saved on this station and goes up {} ({} waiting). The label is destroyed, so carry on.", s,
          behind ? "after an earlier request for it" : "when the connection is back", f.waiting);
      out.banner_title = fmt::format("QUEUED - THE {} IS NOT CONFIRMED YET", upper(mode));
      out.banner = {behind ? fmt::format("Serial {} waits behind an earlier request for it.", s)
                           : fmt::format("Serial {} could not be sent: the endpoint is unreachable.", s),
                    "It is saved on this machine and will be sent automatically",
                    behind ? fmt::format("once the earlier one has gone ({} waiting).", f.waiting)
                           : fmt::format("when the station is back online ({} waiting).", f.waiting),
                    "",
                    "Until then the chip still taps to the OLD directions.",
                    "Do not hand this vial to a patient."};
      return out;
    }
    case UnlinkResult::KeyRejected:
      // A refused key is still an answer, so the cloud counts as reachable.
      out.cloud = true;
      out.log.push_back(
          {"auth", fmt::format("API key rejected on {} serial={} — check pellion-agent.json (NOT queued){}",
                               f.asked == UnlinkAsked::RecentLink ? "unlink" : mode, s, note)});
      out.title = std::string(kKeyRejectedTitle);
      out.message = "The " + mode +
                    " did not happen and was not saved. Ask the pharmacist to check api_key in pellion-agent.json. "
                    "Nothing was changed.";
      out.tone = station::Tone::Bad;
      out.row_note =
          "The cloud would not accept this station's key, so nothing was changed. Ask the pharmacist to check "
          "api_key.";
      out.batch_status = station::BatchStatus::Failed;
      out.batch_row =
          "The cloud would not accept this station's key, so nothing was retired. Ask the pharmacist to check "
          "api_key in pellion-agent.json.";
      // Built from batch_row, which must be set first.
      out.batch_message = "Serial " + s + ": " + out.batch_row;
      out.banner_title = "API KEY REJECTED - NOTHING WAS CHANGED";
      out.banner = {fmt::format("The endpoint will not accept this key, so the {} did not", mode),
                    "happen and was not queued. Check api_key in pellion-agent.json."};
      return out;
    case UnlinkResult::Done:
    case UnlinkResult::AlreadyUnlinked:
      out.cloud = true;
      // An unlink the cloud already had is reported as a success. Release mode and the console log
      // an extra line saying so, ahead of the shared "ok" line; the other places log only "ok".
      if (out.result == UnlinkResult::AlreadyUnlinked) {
        if (f.asked == UnlinkAsked::ReleaseMode) {
          out.log.push_back({mode, fmt::format("serial={} was already unlinked in the cloud", s)});
        } else if (f.asked == UnlinkAsked::Console) {
          out.log.push_back({mode, fmt::format("serial={} was already unbound on the server", s)});
        }
      }
      out.log.push_back({tag, fmt::format("ok serial={} reason={}{}", s, binding::ReasonCode(f.reason), f.ok_suffix)});
      confirmedScreen(f, out);
      out.row_ok = true;
      // For an undone recent link row_note stays empty and row_ok alone tells the outcome.
      if (f.asked != UnlinkAsked::RecentLink) {
        out.row_note = std::string(f.mode == UnlinkMode::Void ? kRetiredHere : kReleasedHere);
      }
      out.batch_status = station::BatchStatus::Voided;
      out.batch_message = fmt::format(
          "Serial {} retired. Put the chip in the HIPAA trash with its label, then place the next vial.", s);
      out.console_line =
          f.mode == UnlinkMode::Void
              ? fmt::format("  serial {} is retired. Put the chip in the HIPAA trash with the label.\n", s)
              : fmt::format("  chip {} is free. It keeps its serial and URL, so it can be bound again.\n", s);
      return out;
    // Both leave the switch for the shared failure text below. With no default here, a compiler
    // that checks enum switches can point out a result added later without a case.
    case UnlinkResult::NotSaved:
    case UnlinkResult::Failed:
      break;
  }
  // One text serves the log, screen, batch and banner, so they all give the same reason.
  const std::string why = failureText(f.answer);
  out.log.push_back({tag, fmt::format("FAILED serial={}: {}", s, why)});
  out.title = "The " + mode + " did not go through";
  out.message = why + ". Nothing was changed.";
  out.tone = station::Tone::Bad;
  out.row_note = "That did not go through, and nothing was changed. Try again.";
  out.batch_status = station::BatchStatus::Failed;
  out.batch_row = why;
  out.batch_message = "Serial " + s + ": " + why;
  out.banner_title = upper(mode) + " FAILED - NOTHING WAS CHANGED";
  out.banner = {why};
  return out;
}

// Keeps the first 16 characters of the log stamp: 10 for the date, one space and 5 for hour and
// minute, which drops the seconds. The cut relies on FormatLogStamp starting with "YYYY-MM-DD
// HH:MM". The zero check comes first so an unset time shows as blank, not as a date.
std::string localMinute(const base::Time& t) {
  if (t.IsZero()) return "";
  return base::FormatLogStamp(base::InLocal(t.instant)).substr(0, 16);
}

}  // namespace agent
