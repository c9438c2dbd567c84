// The station records: what the station screen shows, as typed values, and
// their JSON form on the event stream.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"

namespace station {

// Times on the station wire are local RFC 3339 with whole seconds.
std::string Stamp(const base::Time& t);

// The words some record keys hold, as enumerations; their text is written
// only where a record becomes JSON. An enumerator named None stands for the
// key being omitted.

// How a result reads: the colour the pages give it.
enum class Tone { None, Ok, Info, Warn, Bad };
// The fill card's step while writing: "write", "link"; "sticker" on a
// sticker's refused link.
enum class FillStep { None, Write, Link, Sticker };
// The one-click release: "off", "armed", "working", "result".
enum class ArmStep { Off, Armed, Working, Result };
// The release screen: "off", "waiting", "reading", "found", "relink",
// "result".
enum class VialStep { Off, Waiting, Reading, Found, Relink, Result };
// A batch row: "voided", "queued", "failed".
enum class BatchStatus { Voided, Queued, Failed };
// Where the fill is: "ready", "fill", "writing", "bound", "queued",
// "write_failed", "no_chip", "refused_multi", "held_off", "refused_order",
// "expired". The key is always written, so None writes it empty.
enum class FillState {
  None,
  Ready,
  Fill,
  Writing,
  Bound,
  Queued,
  WriteFailed,
  NoChip,
  RefusedMulti,
  HeldOff,
  RefusedOrder,
  Expired
};
// A recent link's row: "linked", "queued", "unlinking", "unlinked",
// "unlink_failed".
enum class LinkState { Linked, Queued, Unlinking, Unlinked, UnlinkFailed };
// How scans reach the station: "keyboard" (typed in), "connected" (a serial
// port that answers), "waiting" (a serial port that does not, yet). The key
// is always written, so None (no station behind the record) writes it empty.
enum class ScannerState { None, Keyboard, Connected, Waiting };
// The station's work modes: "fill", "release", "void_tap", "batch_void".
enum class WorkMode { Fill, Release, VoidTap, BatchVoid };
// What a run of the station program does: "two-scan" (label, then sticker),
// "blank" (label, then a blank chip written here), and the console sessions
// "release" and "batch-void". None (no station behind the record) writes
// the key empty.
enum class RunFlow { None, TwoScan, Blank, Release, BatchVoid };

// The word of each value ("" for None).
std::string_view Word(Tone v);
std::string_view Word(FillStep v);
std::string_view Word(ArmStep v);
std::string_view Word(VialStep v);
std::string_view Word(BatchStatus v);
std::string_view Word(FillState v);
std::string_view Word(LinkState v);
std::string_view Word(ScannerState v);
std::string_view Word(RunFlow v);
// A work mode's name.
std::string_view ModeName(WorkMode m);

// The value a word stands for; none for any other text. An empty word is
// None where the kind has one.
std::optional<Tone> ParseTone(std::string_view w);
std::optional<FillStep> ParseFillStep(std::string_view w);
std::optional<ArmStep> ParseArmStep(std::string_view w);
std::optional<VialStep> ParseVialStep(std::string_view w);
std::optional<BatchStatus> ParseBatchStatus(std::string_view w);
std::optional<FillState> ParseFillState(std::string_view w);
std::optional<LinkState> ParseLinkState(std::string_view w);
std::optional<ScannerState> ParseScannerState(std::string_view w);
std::optional<RunFlow> ParseRunFlow(std::string_view w);

// Their words, for test failures and log lines.
std::ostream& operator<<(std::ostream& os, Tone v);
std::ostream& operator<<(std::ostream& os, FillStep v);
std::ostream& operator<<(std::ostream& os, ArmStep v);
std::ostream& operator<<(std::ostream& os, VialStep v);
std::ostream& operator<<(std::ostream& os, BatchStatus v);
std::ostream& operator<<(std::ostream& os, FillState v);
std::ostream& operator<<(std::ostream& os, LinkState v);
std::ostream& operator<<(std::ostream& os, ScannerState v);
std::ostream& operator<<(std::ostream& os, WorkMode v);
std::ostream& operator<<(std::ostream& os, RunFlow v);

struct ReasonOption {
  std::string code;
  std::string label;
};

// A warning that what a vial means changed behind the technician's back (a
// link the cloud refused when the queue replayed it): it stays on the
// screen, across restarts, until someone has read it there.
struct Alert {
  std::string id;
  std::string serial;
  std::string rx;
  std::string title;
  std::string message;
  std::string ts;
  friend bool operator==(const Alert&, const Alert&) = default;
};

struct Status {
  static constexpr std::string_view kType = "status";
  bool cloud = true;
  std::string version;
  std::string station;
  std::string pharmacy;
  RunFlow mode = RunFlow::None;
  std::vector<ReasonOption> reasons;
  std::vector<Alert> alerts;  // unread, oldest first
};

struct State {
  static constexpr std::string_view kType = "state";
  FillState state = FillState::None;
  FillStep step = FillStep::None;
  std::string rx;
  std::string ndc;
  std::string sig;
  std::string serial;
  std::vector<std::string> uids;
  std::string message;
  std::string deadline;
  bool replaced = false;
  std::string ts;
};

struct Stats {
  static constexpr std::string_view kType = "stats";
  std::int64_t linked_today = 0;
  std::int64_t queued = 0;
};

struct Scanner {
  static constexpr std::string_view kType = "scanner";
  ScannerState state = ScannerState::None;
  std::string port;
  std::string message;
  std::string ts;
};

struct ModeState {
  static constexpr std::string_view kType = "mode";
  WorkMode mode = WorkMode::Fill;
  std::string reason;
  std::string since;
  std::int64_t idle_seconds = 0;
  std::string message;
  std::string ts;
};

struct ArmState {
  static constexpr std::string_view kType = "arm";
  ArmStep step = ArmStep::Off;
  std::string serial;
  std::string since;
  std::string deadline;
  std::int64_t seconds = 0;
  std::string title;
  std::string message;
  Tone tone = Tone::None;
  std::string ts;
};

struct Vial {
  static constexpr std::string_view kType = "vial";
  VialStep step = VialStep::Off;
  std::string serial;
  std::string rx;
  std::string ndc;
  std::string sig;
  std::string filled;
  std::string reason;
  std::string title;
  std::string message;
  Tone tone = Tone::None;
  bool sticky = false;
  std::string ts;
};

struct BatchRow {
  std::string serial;
  BatchStatus status = BatchStatus::Failed;
  std::string rx;
  std::string message;
  std::string ts;
};

struct Batch {
  static constexpr std::string_view kType = "batch";
  bool running = false;
  bool done = false;
  std::string reason;
  std::string reason_label;
  std::int64_t voided = 0;
  std::int64_t queued = 0;
  std::int64_t failed = 0;
  std::vector<BatchRow> rows;
  std::string message;
  std::string ts;
  // A vial was on the reader when the batch started: nothing is read until
  // it has been lifted, so it is never retired by a batch it was not placed
  // for.
  bool lift = false;
};

struct Settings {
  static constexpr std::string_view kType = "settings";
  std::string pharmacy;
  std::string station;
  std::string endpoint;
  RunFlow flow = RunFlow::None;
  std::string scanner;
  std::string reader;
  std::string version;
  std::int64_t ui_port = 0;
  std::string config_file;
  bool editable = false;
  bool controls = false;
  bool tap = false;
  std::string ts;
};

struct ActivityRow {
  FillState state = FillState::None;
  std::string rx;
  std::string ndc;
  std::string serial;
  std::string ts;
};

struct Activity {
  static constexpr std::string_view kType = "activity";
  std::vector<ActivityRow> rows;
  std::string ts;
};

struct LinkRow {
  std::string id;
  std::string rx4;
  std::string serial4;
  LinkState state = LinkState::Linked;
  std::string note;
  std::string ts;
  // Kept on the station only, never written out: the unlink names the vial
  // by it, and the page must not see it.
  std::string serial;
  // Counts the unlink outcomes this row has taken, so a request handler can
  // tell that an outcome arrived while it was handing the unlink over.
  std::uint64_t outcomes = 0;
};

struct Links {
  static constexpr std::string_view kType = "links";
  std::vector<LinkRow> rows;
  std::string ts;
};

struct Log {
  static constexpr std::string_view kType = "log";
  std::string line;
  std::string ts;
};

// Every record kind, as observers receive them.
using Record =
    std::variant<Status, State, Stats, Scanner, ModeState, ArmState, Vial, Batch, Settings, Activity, Links, Log>;

// The record's kind ("status", "state", ...).
std::string_view TypeOf(const Record& r);

// Compact JSON with the keys in their fixed order; <, > and & as unicode
// escapes and invalid UTF-8 as U+FFFD.
std::string Encode(const Record& r);

// One server-sent event: "event: station", the JSON on one "data: " line and
// an empty line.
std::string Frame(const Record& r);

// A JSON string literal with the station's escaping.
void AppendJSONString(std::string& out, std::string_view s);

// The last four characters (code points) of s, or all of it when shorter.
std::string LastFour(std::string_view s);

}  // namespace station
