// What the station makes of a lookup and of a release or void answer. The
// station screen, the armed release, the recent links and the console
// release session all read them the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "station/records.h"

namespace agent {

enum class LookedKind {
  Bound,          // the serial is linked to a fill
  NotInRegistry,  // not this system's chip
  NotBound,       // in the registry, linked to nothing
  KeyRejected,    // the cloud refused the station's key
  Offline,        // the cloud could not say
  Ended,          // ctx ended before the answer
};

struct Looked {
  LookedKind kind = LookedKind::Offline;
  std::optional<binding::Binding> binding;  // for Bound
  std::optional<base::Error> error;         // for Offline
};

// Looks the serial up and logs what came of it ("bound", "REFUSED", the
// rejected key, "OFFLINE"); an ended ctx is not logged.
Looked lookUp(const base::Context& ctx, binding::Client& client, const std::string& serial);

// Titles shared by release mode and the armed release.
inline constexpr std::string_view kNotConfirmed = "Not confirmed yet: this chip still taps to the OLD directions";
inline constexpr std::string_view kKeyRejectedTitle = "The cloud would not accept this station's key";

// The text of a failed request: its error, or what the cloud answered when
// there is no error to tell.
std::string failureText(const binding::Result& r);
// The message of a release or void saved in the offline queue.
std::string notConfirmedMessage(const std::string& serial, int waiting);

// The recent-link row's note for a vial released or retired at the station.
inline constexpr std::string_view kReleasedHere = "Released at this station.";
inline constexpr std::string_view kRetiredHere = "Retired at this station.";

// What became of one release or void, whoever asked for it.
enum class UnlinkResult {
  Done,             // the cloud removed the link
  AlreadyUnlinked,  // the cloud had no link for the serial
  Queued,           // saved in the offline queue, not sent yet
  NotSaved,         // neither sent nor saved in the queue: nothing waits anywhere
  KeyRejected,      // refused, and not queued
  Failed,           // anything else
};
inline constexpr UnlinkResult kUnlinkResults[] = {UnlinkResult::Done,        UnlinkResult::AlreadyUnlinked,
                                                  UnlinkResult::Queued,      UnlinkResult::NotSaved,
                                                  UnlinkResult::KeyRejected, UnlinkResult::Failed};

UnlinkResult unlinkResultOf(const binding::Result& r);
// The cloud has it: the chip no longer opens the old directions.
inline bool confirmed(UnlinkResult u) { return u == UnlinkResult::Done || u == UnlinkResult::AlreadyUnlinked; }
// Done, or will be once the offline queue is sent.
inline bool stands(UnlinkResult u) { return confirmed(u) || u == UnlinkResult::Queued; }

enum class UnlinkMode { Release, Void };
std::string_view modeWord(UnlinkMode m);  // "release", "void"

// Where the unlink was asked for; each place tells it in its own words.
enum class UnlinkAsked {
  ReleaseMode,  // a decision on the vial on the reader
  Armed,        // the one-click release
  RecentLink,   // undoing a recent link
  Batch,        // a vial of a batch void
  Console,      // the console release and void session
};

struct UnlinkFacts {
  UnlinkAsked asked = UnlinkAsked::ReleaseMode;
  UnlinkMode mode = UnlinkMode::Release;
  std::string serial;
  binding::Reason reason = binding::Reason::Other;
  int waiting = 0;        // the offline queue's length after a queued request
  std::string rx;         // the fill the lookup found, for the armed release's card
  std::string ok_suffix;  // after the "ok" log line, such as " (one-click)"
  binding::Result answer;
};

struct LogLine {
  std::string tag;
  std::string text;
};

// Everything one result says, on every surface. The station, the console and
// the tests all read it from here.
struct UnlinkReport {
  UnlinkResult result = UnlinkResult::Failed;
  // The cloud indicator afterwards; none when the result says nothing of it.
  std::optional<bool> cloud;
  // The log lines, in order.
  std::vector<LogLine> log;
  // The vial's result screen in release mode, and the arming card.
  std::string title, message;
  station::Tone tone = station::Tone::None;
  // The recent-link row: unlinked or not, and its note.
  bool row_ok = false;
  std::string row_note;
  // A batch void's row (status and note) and the line under the batch.
  station::BatchStatus batch_status = station::BatchStatus::Failed;
  std::string batch_row, batch_message;
  // The console: a banner (title and lines) or, for a confirmed unlink, one
  // line.
  std::string banner_title;
  std::vector<std::string> banner;
  std::string console_line;
};

UnlinkReport reportUnlink(const UnlinkFacts& f);

// The "queue" log line of a request that was queued, without its error note:
// "offline <what>", or, for one queued behind an earlier request for the
// same serial (it was not sent at all, whatever the cloud's state), "<what>
// waits behind an earlier request for it". what names the request and its
// fields: "release serial=… reason=…".
std::string queuedLogLine(std::string_view what, const binding::Result& r);

// The local "YYYY-MM-DD HH:MM" of t; empty for a zero time.
std::string localMinute(const base::Time& t);

}  // namespace agent
