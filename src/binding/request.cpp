/*
 * Checks the service's address and builds requests from it. CheckEndpoint stands apart and only
 * reports what is wrong, while CloudRequest takes its endpoint as given and joins the trimmed
 * address, path, encoded query, headers and body. Nothing here is sent or kept between calls.
 */
#include "binding/request.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/quote.h"

namespace binding {

// Works from the outside in: characters, scheme, escapes, server, port. The first problem found is
// the one returned, so later steps can rely on the earlier ones.
base::Status CheckEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return base::Failf("no address");
  for (char ch : endpoint) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass for
    // control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') return base::Failf("a space has no place in an address; write it as %20");
    if (c < 0x20 || c == 0x7F) return base::Failf("a control character has no place in an address");
    if (c >= 0x80) return base::Failf("only ASCII characters may be in an address (a server's name as xn--...)");
    if (std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      return base::Failf("the character {} has no place in an address", base::Quote(std::string(1, ch)));
    }
  }
  std::size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos) return base::Failf("it does not start with https://");
  std::string scheme = base::ToLowerASCII(endpoint.substr(0, sep));
  if (scheme != "http" && scheme != "https") return base::Failf("it starts with {}: instead of https:", scheme);
  std::string_view rest = endpoint.substr(sep + 3);
  // With ? and # ruled out, a slash is the only thing that can end the server part below.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return base::Failf("it has a ? or # part, and the station's own paths go after the address");
  }
  for (std::size_t at = rest.find('%'); at != std::string_view::npos; at = rest.find('%', at + 1)) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // The length test comes first so that an escape cut short at the end, such as "%4", is refused
    // without reading past it.
    if (at + 2 >= rest.size() || !hex(rest[at + 1]) || !hex(rest[at + 2])) {
      return base::Failf("a % that is not followed by two hexadecimal digits");
    }
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return base::Failf("a user name before the server is not accepted");
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port's: "[::1]:8080"
  // splits into "[::1]" and ":8080".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("a [ without its ] in the server's address");
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return base::Failf("something other than a port after the server's address");
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // The port keeps its colon, so "host:" is refused for missing digits while "host" passes as
    // having no port.
    port = authority.substr(colon);
  }
  if (host.empty() || host == "[]") return base::Failf("it does not name a server");
  if (!port.empty()) {
    std::string_view digits = port.substr(1);
    bool numeric = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The limit of five digits is tested before std::stoi, which would throw on a number too large
    // for int. 99999 still converts and then fails the range test.
    if (digits.empty() || digits.size() > 5 || !numeric || std::stoi(std::string(digits)) > 65535) {
      return base::Failf("the port {} is not a number from 0 to 65535", base::Quote(digits));
    }
  }
  return {};
}

std::optional<HttpHeader> BearerAuth(std::string_view api_key) {
  if (api_key.empty() || base::HasControlCharacter(api_key)) return std::nullopt;
  return HttpHeader{"Authorization", "Bearer " + std::string(api_key)};
}

std::string TrimEndpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the shift below within 0 to 15: 0xC3 gives kHex[12] and kHex[3], written
  // "%C3".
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
  // Only keys are compared, and the stable sort leaves the values of a repeated key in the order
  // given.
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
  if (auto auth = BearerAuth(api_key)) req.headers.push_back(std::move(*auth));
  // Tests whether a body was given, not whether it has content: an empty string still gets the
  // Content-Type header.
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*json_body);
  }
  return req;
}

}  // namespace binding
