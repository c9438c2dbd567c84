// The parts of a URL a fill label needs, parsed as strictly as a standard URL
// parser does (control characters, scheme, authority, escapes in the path).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace classify::url {

struct URL {
  std::string path;                     // percent-decoded
  std::string raw_query;                // after "?", before "#"
  std::optional<std::string> fragment;  // after "#", as written
};

std::optional<URL> Parse(std::string_view raw);

struct Query {
  std::vector<std::pair<std::string, std::string>> values;  // in order, decoded
  bool malformed = false;                                   // some pair could not be decoded (and was skipped)
};

// Pairs joined by "&", each "key=value" with "+" for a space and percent
// escapes. A pair that cannot be decoded is skipped and noted.
Query ParseQuery(std::string_view raw);

// The first value of key; empty when missing.
std::string First(const Query& q, std::string_view key);

}  // namespace classify::url
