/*
 * Turns station records into JSON text and server-sent events. Frame calls Encode, which visits
 * the variant and picks the Write overload for the record's type; that overload drives an
 * ObjectWriter, so keys appear in the order of its calls. Enumerations become words through
 * constexpr tables, and the Parse functions search the same tables the other way. Keys and string
 * values all pass through AppendJSONString, which keeps the escaping rules in one place. The
 * writers append to the single string that Encode owns.
 */
#include "station/records.h"

#include <ostream>
#include <type_traits>
#include <utility>

#include "base/quote.h"

namespace station {

std::string Stamp(const base::Time& t) { return base::FormatRFC3339(t); }

// Copies ordinary bytes in runs: start marks the first byte not yet written, and flush appends
// from there up to the byte that needs replacing. No raw control byte below 0x20 gets through,
// which Frame relies on to keep its data on one line.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t upto) { out.append(s.substr(start, upto - start)); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Stays null when JSON has no short escape for the byte, which may still need the hex form
      // below.
      const char* esc = nullptr;
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\f':
          esc = "\\f";
          break;
        default:
          break;
      }
      // Markup characters are escaped so that nothing from a record can
      // close a script or start a tag wherever the JSON ends up.
      if (esc != nullptr || c < 0x20 || c == '<' || c == '>' || c == '&') {
        // Whatever came before the special byte must go out first, or the text would end up out of
        // order.
        flush(i);
        if (esc != nullptr) {
          out += esc;
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
        // Moves past the replaced byte, so the next run does not copy it raw as well.
        start = ++i;
        continue;
      }
      ++i;
      continue;
    }
    auto [cp, n] = base::DecodeRune(s, i);
    // An invalid byte is replaced alone and decoding resumes at the very next byte, so two bad
    // bytes in a row give two replacement characters.
    if (cp == char32_t(-1)) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // A valid multi-byte character stays in the pending run and is copied as it is, not escaped.
    i += n;
  }
  // Writes the tail after the last replacement, or the whole text when nothing was replaced.
  flush(s.size());
  out += '"';
}

std::string LastFour(std::string_view s) {
  // Character starts, so the cut never splits one; an invalid byte counts as
  // one character.
  std::vector<std::size_t> starts;
  // The loop ends only because DecodeRune reports a length of at least 1, even for an invalid
  // byte.
  for (std::size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).second) starts.push_back(i);
  // For 12345 there are five starts, so the cut is at starts[1] and the result is 2345. Four
  // characters or fewer come back whole.
  if (starts.size() <= 4) return std::string(s);
  return std::string(s.substr(starts[starts.size() - 4]));
}

namespace {

// One value with its word; a table is an array of these, which lets wordIn and parseIn deduce its
// length.
template <typename T>
using WordTable = std::pair<T, std::string_view>;

// A new enumerator needs an entry in its table: without one wordIn gives an empty word, and keys
// written with StrOmit vanish without an error. Words must be unique within a table, since parseIn
// stops at the first match.
constexpr WordTable<Tone> kTones[] = {
    {Tone::None, ""}, {Tone::Ok, "ok"}, {Tone::Info, "info"}, {Tone::Warn, "warn"}, {Tone::Bad, "bad"}};
constexpr WordTable<FillStep> kFillSteps[] = {
    {FillStep::None, ""}, {FillStep::Write, "write"}, {FillStep::Link, "link"}, {FillStep::Sticker, "sticker"}};
constexpr WordTable<ArmStep> kArmSteps[] = {
    {ArmStep::Off, "off"}, {ArmStep::Armed, "armed"}, {ArmStep::Working, "working"}, {ArmStep::Result, "result"}};
constexpr WordTable<VialStep> kVialSteps[] = {{VialStep::Off, "off"},         {VialStep::Waiting, "waiting"},
                                              {VialStep::Reading, "reading"}, {VialStep::Found, "found"},
                                              {VialStep::Relink, "relink"},   {VialStep::Result, "result"}};
// There is no empty word here, so ParseBatchStatus of an empty text gives no value, while
// ParseTone of the same text gives Tone::None.
constexpr WordTable<BatchStatus> kBatchStatuses[] = {
    {BatchStatus::Voided, "voided"}, {BatchStatus::Queued, "queued"}, {BatchStatus::Failed, "failed"}};
constexpr WordTable<FillState> kFillStates[] = {{FillState::None, ""},
                                                {FillState::Ready, "ready"},
                                                {FillState::Fill, "fill"},
                                                {FillState::Writing, "writing"},
                                                {FillState::Bound, "bound"},
                                                {FillState::Queued, "queued"},
                                                {FillState::WriteFailed, "write_failed"},
                                                {FillState::NoChip, "no_chip"},
                                                {FillState::RefusedMulti, "refused_multi"},
                                                {FillState::HeldOff, "held_off"},
                                                {FillState::RefusedOrder, "refused_order"},
                                                {FillState::Expired, "expired"}};
// The word "queued" also stands in the fill and batch tables. Separate tables keep the meanings
// apart, so the caller has to know which kind it is parsing.
constexpr WordTable<LinkState> kLinkStates[] = {{LinkState::Linked, "linked"},
                                                {LinkState::Queued, "queued"},
                                                {LinkState::Unlinking, "unlinking"},
                                                {LinkState::Unlinked, "unlinked"},
                                                {LinkState::UnlinkFailed, "unlink_failed"}};
constexpr WordTable<ScannerState> kScannerStates[] = {{ScannerState::None, ""},
                                                      {ScannerState::Keyboard, "keyboard"},
                                                      {ScannerState::Connected, "connected"},
                                                      {ScannerState::Waiting, "waiting"}};
constexpr WordTable<WorkMode> kWorkModes[] = {{WorkMode::Fill, "fill"},
                                              {WorkMode::Release, "release"},
                                              {WorkMode::VoidTap, "void_tap"},
                                              {WorkMode::BatchVoid, "batch_void"}};
// These words use hyphens where kWorkModes uses underscores: "batch-void" is a run flow and
// "batch_void" a work mode, and neither parses or prints as the other.
constexpr WordTable<RunFlow> kRunFlows[] = {{RunFlow::None, ""},
                                            {RunFlow::TwoScan, "two-scan"},
                                            {RunFlow::Blank, "blank"},
                                            {RunFlow::Release, "release"},
                                            {RunFlow::BatchVoid, "batch-void"}};

// The returned view points at a string literal, so it stays valid for the whole run of the
// program.
template <typename T, std::size_t N>
std::string_view wordIn(const WordTable<T> (&table)[N], T v) {
  for (const auto& [value, word] : table) {
    if (value == v) return word;
  }
  return "";
}

// The match is exact and case-sensitive: "ok" gives Tone::Ok, "OK" gives nothing.
template <typename T, std::size_t N>
std::optional<T> parseIn(const WordTable<T> (&table)[N], std::string_view w) {
  for (const auto& [value, word] : table) {
    if (word == w) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view Word(Tone v) { return wordIn(kTones, v); }
std::string_view Word(FillStep v) { return wordIn(kFillSteps, v); }
std::string_view Word(ArmStep v) { return wordIn(kArmSteps, v); }
std::string_view Word(VialStep v) { return wordIn(kVialSteps, v); }
std::string_view Word(BatchStatus v) { return wordIn(kBatchStatuses, v); }
std::string_view Word(FillState v) { return wordIn(kFillStates, v); }
std::string_view Word(LinkState v) { return wordIn(kLinkStates, v); }
std::string_view Word(ScannerState v) { return wordIn(kScannerStates, v); }
std::string_view Word(RunFlow v) { return wordIn(kRunFlows, v); }
// WorkMode has no Word overload, so passing one to Word does not compile. That keeps it from being
// mixed up with RunFlow, whose words look alike.
std::string_view ModeName(WorkMode m) { return wordIn(kWorkModes, m); }

std::optional<Tone> ParseTone(std::string_view w) { return parseIn(kTones, w); }
std::optional<FillStep> ParseFillStep(std::string_view w) { return parseIn(kFillSteps, w); }
std::optional<ArmStep> ParseArmStep(std::string_view w) { return parseIn(kArmSteps, w); }
std::optional<VialStep> ParseVialStep(std::string_view w) { return parseIn(kVialSteps, w); }
std::optional<BatchStatus> ParseBatchStatus(std::string_view w) { return parseIn(kBatchStatuses, w); }
std::optional<FillState> ParseFillState(std::string_view w) { return parseIn(kFillStates, w); }
std::optional<LinkState> ParseLinkState(std::string_view w) { return parseIn(kLinkStates, w); }
std::optional<ScannerState> ParseScannerState(std::string_view w) { return parseIn(kScannerStates, w); }
std::optional<RunFlow> ParseRunFlow(std::string_view w) { return parseIn(kRunFlows, w); }

// The quotes make an empty word visible: Tone::None prints as a pair of quotes instead of nothing.
std::ostream& operator<<(std::ostream& os, Tone v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, FillStep v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, ArmStep v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, VialStep v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, BatchStatus v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, FillState v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, LinkState v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, ScannerState v) { return os << '"' << Word(v) << '"'; }
std::ostream& operator<<(std::ostream& os, WorkMode v) { return os << '"' << ModeName(v) << '"'; }
std::ostream& operator<<(std::ostream& os, RunFlow v) { return os << '"' << Word(v) << '"'; }

namespace {

// Writes one flat JSON object, key by key, in the order the calls come.
class ObjectWriter {
 public:
  // The type key always comes first, which is why Key can put a comma before each later key
  // without checking.
  explicit ObjectWriter(std::string& out, std::string_view type) : out_(out) {
    out_ += "{\"type\":";
    AppendJSONString(out_, type);
  }
  // The closing brace is written when the writer leaves scope, so the text is complete JSON only
  // after Write has returned.
  ~ObjectWriter() { out_ += '}'; }

  void Str(std::string_view key, std::string_view v) {
    Key(key);
    AppendJSONString(out_, v);
  }
  // A left-out key and an empty value look the same to the reader; use Str where the key must
  // always be present.
  void StrOmit(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  void BoolOmit(std::string_view key, bool v) {
    if (v) Bool(key, v);
  }
  void Int(std::string_view key, std::int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  // Zero is treated as unset, so a true count of 0 needs Int instead.
  void IntOmit(std::string_view key, std::int64_t v) {
    if (v != 0) Int(key, v);
  }
  // An empty vector gives an empty array here, unlike Rows, which writes null.
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    Key(key);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      AppendJSONString(out_, v[i]);
    }
    out_ += ']';
  }
  // Writes rows as a JSON array, or null when there are none (when written
  // at all).
  template <typename Row, typename Fn>
  void Rows(std::string_view key, const std::vector<Row>& rows, Fn&& row) {
    Key(key);
    if (rows.empty()) {
      out_ += "null";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out_ += ',';
      // Lives for one pass of the loop, so its destructor closes the row before the next comma or
      // the closing bracket is written.
      RowWriter w(out_);
      row(w, rows[i]);
    }
    out_ += ']';
  }

  // A nested object without a type key.
  class RowWriter {
   public:
    // With no type key in front, a row must remember through first_ whether a comma is due.
    explicit RowWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~RowWriter() { out_ += '}'; }
    void Str(std::string_view key, std::string_view v) {
      Key(key);
      AppendJSONString(out_, v);
    }
    void StrOmit(std::string_view key, std::string_view v) {
      if (!v.empty()) Str(key, v);
    }

   private:
    void Key(std::string_view key) {
      if (!first_) out_ += ',';
      first_ = false;
      AppendJSONString(out_, key);
      out_ += ':';
    }
    std::string& out_;
    bool first_ = true;
  };

 private:
  // The leading comma is correct only because the constructor has already written the type key.
  void Key(std::string_view key) {
    out_ += ',';
    AppendJSONString(out_, key);
    out_ += ':';
  }
  std::string& out_;
};

using Row = ObjectWriter::RowWriter;

void Write(std::string& out, const Status& r) {
  ObjectWriter w(out, r.kType);
  w.Bool("cloud", r.cloud);
  w.Str("version", r.version);
  w.Str("station", r.station);
  w.Str("pharmacy", r.pharmacy);
  // This mode is a RunFlow, not a WorkMode, so it goes through Word and is written empty for None.
  w.Str("mode", Word(r.mode));
  // Tested here because Rows would write null for an empty list; this way the key is absent
  // instead. The alerts below work the same way.
  if (!r.reasons.empty()) {
    w.Rows("reasons", r.reasons, [](Row& row, const ReasonOption& o) {
      row.Str("code", o.code);
      row.Str("label", o.label);
    });
  }
  if (!r.alerts.empty()) {
    w.Rows("alerts", r.alerts, [](Row& row, const Alert& a) {
      row.Str("id", a.id);
      row.Str("serial", a.serial);
      row.Str("rx", a.rx);
      row.Str("title", a.title);
      row.Str("message", a.message);
      row.Str("ts", a.ts);
    });
  }
}

void Write(std::string& out, const State& r) {
  ObjectWriter w(out, r.kType);
  // The state key is present even for None, as an empty string, while a step of None has an empty
  // word and is dropped by StrOmit.
  w.Str("state", Word(r.state));
  w.StrOmit("step", Word(r.step));
  w.StrOmit("rx", r.rx);
  w.StrOmit("ndc", r.ndc);
  w.StrOmit("sig", r.sig);
  w.StrOmit("serial", r.serial);
  if (!r.uids.empty()) w.Strings("uids", r.uids);
  w.StrOmit("message", r.message);
  w.StrOmit("deadline", r.deadline);
  w.BoolOmit("replaced", r.replaced);
  w.Str("ts", r.ts);
}

// Both counts are written even when 0, so the reader can tell zero from missing.
void Write(std::string& out, const Stats& r) {
  ObjectWriter w(out, r.kType);
  w.Int("linked_today", r.linked_today);
  w.Int("queued", r.queued);
}

void Write(std::string& out, const Scanner& r) {
  ObjectWriter w(out, r.kType);
  w.Str("state", Word(r.state));
  w.StrOmit("port", r.port);
  w.StrOmit("message", r.message);
  w.Str("ts", r.ts);
}

// The record's type is also "mode", so a default one starts with type "mode" followed by a mode
// key holding "fill".
void Write(std::string& out, const ModeState& r) {
  ObjectWriter w(out, r.kType);
  w.Str("mode", ModeName(r.mode));
  w.StrOmit("reason", r.reason);
  w.StrOmit("since", r.since);
  w.IntOmit("idle_seconds", r.idle_seconds);
  w.StrOmit("message", r.message);
  w.Str("ts", r.ts);
}

// Off is a real word and is always sent, so a page learns that the release was disarmed; a tone of
// None leaves its key out.
void Write(std::string& out, const ArmState& r) {
  ObjectWriter w(out, r.kType);
  w.Str("step", Word(r.step));
  w.StrOmit("serial", r.serial);
  w.StrOmit("since", r.since);
  w.StrOmit("deadline", r.deadline);
  w.IntOmit("seconds", r.seconds);
  w.StrOmit("title", r.title);
  w.StrOmit("message", r.message);
  w.StrOmit("tone", Word(r.tone));
  w.Str("ts", r.ts);
}

// Apart from step and ts, a key appears only when it has something to say: a default Vial gives
// just type, step "off" and an empty ts.
void Write(std::string& out, const Vial& r) {
  ObjectWriter w(out, r.kType);
  w.Str("step", Word(r.step));
  w.StrOmit("serial", r.serial);
  w.StrOmit("rx", r.rx);
  w.StrOmit("ndc", r.ndc);
  w.StrOmit("sig", r.sig);
  w.StrOmit("filled", r.filled);
  w.StrOmit("reason", r.reason);
  w.StrOmit("title", r.title);
  w.StrOmit("message", r.message);
  w.StrOmit("tone", Word(r.tone));
  w.BoolOmit("sticky", r.sticky);
  w.Str("ts", r.ts);
}

// The running flag and the three counts are always sent, while done and lift appear only when
// true. A default batch therefore holds type, running false, voided 0, queued 0, failed 0 and an
// empty ts.
void Write(std::string& out, const Batch& r) {
  ObjectWriter w(out, r.kType);
  w.Bool("running", r.running);
  w.BoolOmit("done", r.done);
  w.BoolOmit("lift", r.lift);
  w.StrOmit("reason", r.reason);
  w.StrOmit("reason_label", r.reason_label);
  w.Int("voided", r.voided);
  w.Int("queued", r.queued);
  w.Int("failed", r.failed);
  if (!r.rows.empty()) {
    w.Rows("rows", r.rows, [](Row& row, const BatchRow& b) {
      row.Str("serial", b.serial);
      row.Str("status", Word(b.status));
      row.StrOmit("rx", b.rx);
      row.StrOmit("message", b.message);
      row.Str("ts", b.ts);
    });
  }
  w.StrOmit("message", r.message);
  w.Str("ts", r.ts);
}

// No key is ever left out here, so empty texts, false flags and a ui_port of 0 all reach the
// reader.
void Write(std::string& out, const Settings& r) {
  ObjectWriter w(out, r.kType);
  w.Str("pharmacy", r.pharmacy);
  w.Str("station", r.station);
  w.Str("endpoint", r.endpoint);
  w.Str("flow", Word(r.flow));
  w.Str("scanner", r.scanner);
  w.Str("reader", r.reader);
  w.Str("version", r.version);
  w.Int("ui_port", r.ui_port);
  w.Str("config_file", r.config_file);
  w.Bool("editable", r.editable);
  w.Bool("controls", r.controls);
  w.Bool("tap", r.tap);
  w.Str("ts", r.ts);
}

// The rows key has no emptiness test, so an empty activity list is sent as null and a reader must
// accept that as well as an array.
void Write(std::string& out, const Activity& r) {
  ObjectWriter w(out, r.kType);
  w.Rows("rows", r.rows, [](Row& row, const ActivityRow& a) {
    row.Str("state", Word(a.state));
    row.StrOmit("rx", a.rx);
    row.StrOmit("ndc", a.ndc);
    row.StrOmit("serial", a.serial);
    row.Str("ts", a.ts);
  });
  w.Str("ts", r.ts);
}

// Rows are null when empty, as in Activity. The serial and outcomes fields are deliberately not
// written; the fuzz target aborts if a row carries a serial key.
void Write(std::string& out, const Links& r) {
  ObjectWriter w(out, r.kType);
  w.Rows("rows", r.rows, [](Row& row, const LinkRow& l) {
    row.Str("id", l.id);
    row.StrOmit("rx4", l.rx4);
    row.StrOmit("serial4", l.serial4);
    row.Str("state", Word(l.state));
    row.StrOmit("note", l.note);
    row.Str("ts", l.ts);
  });
  w.Str("ts", r.ts);
}

// A line break inside the log text becomes an escape, so an entry of several lines still travels
// as one event.
void Write(std::string& out, const Log& r) {
  ObjectWriter w(out, r.kType);
  w.Str("line", r.line);
  w.Str("ts", r.ts);
}

}  // namespace

// The view refers to a static constant of the record's type, not to r, so it may outlive the
// record. The reference has to be stripped from decltype before kType can be named.
std::string_view TypeOf(const Record& r) {
  return std::visit([](const auto& rec) { return std::remove_cvref_t<decltype(rec)>::kType; }, r);
}

// The overload is chosen at compile time for each alternative, so a type added to Record without a
// Write overload fails to build. The reserve only saves regrowth; longer records still fit.
std::string Encode(const Record& r) {
  std::string out;
  out.reserve(256);
  std::visit([&](const auto& rec) { Write(out, rec); }, r);
  return out;
}

// The blank line ends the event. A default Stats record gives the event line, then data:
// {"type":"stats","linked_today":0,"queued":0}, then the empty line.
std::string Frame(const Record& r) {
  std::string out = "event: station\ndata: ";
  out += Encode(r);
  out += "\n\n";
  return out;
}

}  // namespace station
