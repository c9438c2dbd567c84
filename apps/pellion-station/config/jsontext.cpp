#include "config/jsontext.h"

#include <nlohmann/json.hpp>

namespace agent {

base::Status CheckJsonNesting(std::string_view text) {
  int depth = 0;
  int line = 1;
  std::size_t lineStart = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    }
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonNesting) {
        return base::Failf("line {}, column {}: groups and lists are nested more than {} deep", line, i - lineStart + 1,
                           kMaxJsonNesting);
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return {};
}

std::string JsonComplaint(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 2, column 3: ..."
  // loses its bracketed prefix, which means nothing to the reader.
  if (what.starts_with("[json.exception.")) {
    if (std::size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  // The parser quotes the token it was reading when it gave up ("; last
  // read: '...'"), and a token is the file's own text: a missing quote mark
  // after the key makes the key that token. Everything from there on goes.
  if (std::size_t excerpt = what.find("; last read:"); excerpt != std::string_view::npos) {
    what = what.substr(0, excerpt);
  }
  // A number too large to hold is quoted as written ("number overflow
  // parsing '1e999'"): the quoted part goes too.
  constexpr std::string_view kOverflow = "number overflow parsing";
  if (std::size_t at = what.find(kOverflow); at != std::string_view::npos) what = what.substr(0, at + kOverflow.size());
  return std::string(what);
}

std::vector<std::string> SettingsKeysInOrder(std::string_view content) {
  std::vector<std::string> keys;
  if (!CheckJsonNesting(content)) return {};
  auto collect = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(content.begin(), content.end(), collect, false);
  if (j.is_discarded() || !j.is_object()) return {};
  return keys;
}

}  // namespace agent
