/*
 * Sorts a scanned line by trying the URL form, then the pipe form, then the serial code, and takes
 * the first that fits. Both label parsers return nothing unless a prescription number and an NDC
 * are present, so a line lacking either falls through to the next attempt and may end as Unknown.
 */
#include "classify/classify.h"

#include <vector>

#include "classify/url.h"
#include "serialcode/serialcode.h"

namespace classify {
namespace {

// True for empty text as well; ndcFromPath rules that out by checking the length first.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The NDC some label printers put as the URL's last path segment.
std::string ndcFromPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.size() < 9 || last.size() > 13 || !allDigits(last)) return {};
  return std::string(last);
}

// Gives one field more than there are separators, empty ones included. The fields are views into
// s, which ParsePipeLabel relies on to work out an offset.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t at = s.find(sep);
    fields.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return fields;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<FillData> ParseFillURL(std::string_view line) {
  if (line.find("://") == std::string_view::npos) return std::nullopt;
  auto u = url::Parse(line);
  if (!u) return std::nullopt;
  url::Query query = url::ParseQuery(u->raw_query);
  url::Query fragment;
  if (u->fragment) {
    fragment = url::ParseQuery(*u->fragment);
    // A fragment that does not read cleanly as key=value pairs is not ours.
    if (fragment.malformed) fragment = {};
  }
  // An empty value counts as missing, so "?rx=&ndc=5#rx=R9&ndc=6" takes R9 from the fragment but 5
  // from the query.
  auto value = [&](std::string_view key) {
    std::string v = url::First(query, key);
    return v.empty() ? url::First(fragment, key) : v;
  };
  FillData fill{value("rx"), value("ndc"), value("sig"), value("lang")};
  if (fill.NDC.empty()) fill.NDC = ndcFromPath(u->path);
  if (fill.RxNumber.empty() || fill.NDC.empty()) return std::nullopt;
  return fill;
}

std::optional<FillData> ParsePipeLabel(std::string_view line) {
  std::vector<std::string_view> fields = split(line, '|');
  if (fields.size() < 4 || fields[0] != "PX") return std::nullopt;
  FillData fill;
  fill.RxNumber = std::string(serialcode::TrimSpace(fields[1]));
  fill.NDC = std::string(serialcode::TrimSpace(fields[2]));
  if (fill.RxNumber.empty() || fill.NDC.empty()) return std::nullopt;
  // The directions keep every later field: they may contain "|" themselves.
  std::size_t sigStart = fields[3].data() - line.data();
  // In "PX|123|456|take one|daily" the fourth field starts at offset 11, and the text from there
  // on is "take one|daily".
  fill.Sig = std::string(line.substr(sigStart));
  return fill;
}

Scan Classify(std::string_view line) {
  line = serialcode::TrimSpace(line);
  if (line.empty()) return {};
  if (auto fill = ParseFillURL(line)) return {Kind::Fill, {}, std::move(fill)};
  if (auto fill = ParsePipeLabel(line)) return {Kind::Fill, {}, std::move(fill)};
  if (serialcode::Validate(line)) return {Kind::Serial, serialcode::Normalize(line), std::nullopt};
  return {};
}

}  // namespace classify
