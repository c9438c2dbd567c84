#include "binding/request.h"

#include <algorithm>

namespace binding {

std::string TrimEndpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  QueryValues sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

HttpRequest CloudRequest(std::string method, std::string_view endpoint, std::string_view path, const QueryValues& query,
                         std::string_view api_key, std::optional<std::string> json_body) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = TrimEndpoint(endpoint);
  req.url += path;
  if (!query.empty()) {
    req.url += '?';
    req.url += EncodeQuery(query);
  }
  if (!api_key.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(api_key)});
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*json_body);
  }
  return req;
}

}  // namespace binding
