/*
 * Converts binding and delete requests to single-line JSON records and reads such lines back. A
 * binding body is encoded first and then wrapped into a bind line, while a delete is encoded in
 * one go. For reading, the queue text is split into trimmed, non-blank lines, and each line is
 * parsed into an entry. Serials in entries pass through SerialKey, so differences in case or outer
 * blanks do not separate them. The functions share no mutable state.
 */
#include "binding/queue.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace binding {
namespace {

using Json = nlohmann::ordered_json;

// Indent -1 keeps the output on one line, which the line-based queue depends on. Invalid UTF-8 is
// replaced, where the default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads an optional string member: absent or null leaves out unchanged;
// another type fails.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The zero time as other programs write it: treated as no time at all.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Fills d member by member, so after a false return it may be half filled and must be dropped.
bool ReadDelete(const Json& obj, DeleteRequest& d) {
  if (!obj.is_object()) return false;
  if (!ReadString(obj, "serial", d.serial) || !ReadString(obj, "mode", d.mode) ||
      !ReadString(obj, "reason", d.reason) || !ReadString(obj, "station_id", d.station_id) ||
      !ReadString(obj, "agent_version", d.agent_version)) {
    return false;
  }
  std::string at;
  if (!ReadString(obj, "requested_at", at)) return false;
  // An absent or null time is accepted but an empty string is not. Both leave at empty, so the
  // object is looked at again.
  if (at.empty() && obj.contains("requested_at") && !obj["requested_at"].is_null()) return false;
  if (!at.empty() && at != kZeroTimeText) {
    auto t = base::ParseRFC3339(at);
    if (!t) return false;
    d.requested_at = *t;
  }
  return true;
}

// A serial that is missing or not a string gives an empty key, not a failure.
std::string SerialOf(const Json& obj) {
  std::string s;
  if (obj.is_object()) ReadString(obj, "serial", s);
  return SerialKey(s);
}

}  // namespace

std::string EncodeBindingBody(const BindingBody& b) {
  Json j;
  j["serial"] = b.serial;
  j["rx_number"] = b.rx_number;
  j["ndc"] = b.ndc;
  j["sig"] = b.sig;
  j["lang"] = b.lang;
  j["paired_at"] = base::FormatRFC3339Nano(b.paired_at);
  j["station_id"] = b.station_id;
  j["agent_version"] = b.agent_version;
  return Dump(j);
}

QueryValues DeleteRequest::Query() const {
  QueryValues q{{"serial", serial},
                {"mode", mode},
                {"reason", reason},
                {"station_id", station_id},
                {"agent_version", agent_version}};
  // A zero time is left out of the query, whereas EncodeDeleteLine writes it as kZeroTimeText.
  if (!requested_at.IsZero()) q.emplace_back("requested_at", base::FormatRFC3339(base::InUTC(requested_at.instant)));
  return q;
}

// The body is inserted unchecked, so it must be one JSON value without line breaks.
// {"serial":"A1"} becomes {"op":"bind","bind":{"serial":"A1"}}.
std::string EncodeBindLine(std::string_view body) {
  std::string line = R"({"op":"bind","bind":)";
  line += body;
  line += '}';
  return line;
}

std::string EncodeDeleteLine(const DeleteRequest& d) {
  Json del;
  del["serial"] = d.serial;
  del["mode"] = d.mode;
  del["reason"] = d.reason;
  del["station_id"] = d.station_id;
  del["agent_version"] = d.agent_version;
  del["requested_at"] = d.requested_at.IsZero() ? std::string(kZeroTimeText)
                                                : base::FormatRFC3339Nano(base::InUTC(d.requested_at.instant));
  Json line;
  line["op"] = "delete";
  line["delete"] = std::move(del);
  return Dump(line);
}

// Returns a default entry for a line that cannot be read; kind is set only after the checks have
// passed.
QueueEntry ParseQueueLine(std::string_view line) {
  QueueEntry e;
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return e;
  std::string op;
  if (!ReadString(j, "op", op)) return e;
  // A "delete" member that does not decode makes the whole line unreadable,
  // whatever its op.
  DeleteRequest del;
  auto d = j.find("delete");
  bool has_delete = d != j.end() && !d->is_null();
  if (has_delete && !ReadDelete(*d, del)) return e;

  if (op == "bind") {
    auto b = j.find("bind");
    if (b == j.end() || b->is_null()) return e;
    e.kind = QueueEntry::Kind::Bind;
    e.body = Dump(*b);
    e.serial = SerialOf(*b);
  } else if (op == "delete") {
    if (!has_delete) return e;
    e.kind = QueueEntry::Kind::Delete;
    e.serial = SerialKey(del.serial);
    e.del = std::move(del);
  } else {
    // Without a known op the line itself is taken as the binding body and kept as written:
    // {"serial":"a1"} gives a Bind entry with serial "A1".
    e.kind = QueueEntry::Kind::Bind;
    e.body = std::string(line);
    e.serial = SerialOf(j);
  }
  return e;
}

std::vector<NumberedLine> SplitQueueNumbered(std::string_view content) {
  std::vector<NumberedLine> lines;
  // Blank lines are dropped but still counted, so numbers match the text: "a\n\nb" gives 1 and 3.
  for (std::size_t number = 1; !content.empty(); ++number) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    line = Trim(line);
    if (!line.empty()) lines.push_back({number, std::string(line)});
  }
  return lines;
}

std::vector<std::string> SplitQueue(std::string_view content) {
  std::vector<std::string> lines;
  for (auto& l : SplitQueueNumbered(content)) lines.push_back(std::move(l.text));
  return lines;
}

std::string SerialKey(std::string_view serial) {
  std::string key(Trim(serial));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace binding
