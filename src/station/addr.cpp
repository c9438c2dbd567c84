/*
 * Decides which addresses the station may listen on and which HTTP requests count as coming from
 * its own page. CheckListenAddress splits the address, parses the port and accepts just localhost
 * or a loopback IP. AllowedHosts turns such an address into the list of Host values that name it,
 * and CheckHost and CheckOrigin compare a request's headers with that list, so it has to be built
 * first. The functions share no state: refusals come back as errors from the address side, and as
 * a reason text from the request checks, where an empty optional means accepted.
 */
#include "station/addr.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/quote.h"

namespace station {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// The digit 0 still yields a filled optional, so callers test for presence, not for the value.
std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Dotted decimal, four parts, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    // At most three digits are read, so v stays at 999 or below; a fourth digit is then met where
    // a dot or the end must be.
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Groups are written from the front, and "::" is only remembered as a position; the bytes after it
// move to the end once their number is known.
std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stood
  std::size_t i = 0;
  int j = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (j < 16) {
    // A trailing IPv4 part fills the last four bytes.
    std::size_t k = i;
    while (k < s.size() && HexDigit(s[k])) ++k;
    if (k < s.size() && s[k] == '.') {
      if (ellipsis < 0 && j != 12) return std::nullopt;
      if (j + 4 > 16) return std::nullopt;
      auto v4 = ParseV4(s.substr(i));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + j);
      j += 4;
      i = s.size();
      break;
    }
    int n = 0;
    std::size_t start = i;
    while (i < s.size() && i - start < 4) {
      auto d = HexDigit(s[i]);
      if (!d) break;
      n = n * 16 + *d;
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && HexDigit(s[i])) return std::nullopt;  // more than four digits
    out[j] = static_cast<std::uint8_t>(n >> 8);
    out[j + 1] = static_cast<std::uint8_t>(n);
    j += 2;
    if (i == s.size()) break;
    // A lone colon at the end, as in "1:", is refused here, which also keeps the read of the next
    // character in range.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = j;
      ++i;
      if (i == s.size()) break;
    }
  }
  // Sixteen bytes can be full with text left over, for example a ninth group.
  if (i != s.size()) return std::nullopt;
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    int gap = 16 - j;
    // Runs from the high end down because source and target can overlap. For "::1", j is 2 and the
    // gap 14: bytes 0 and 1 move to 14 and 15, then bytes 0 to 13 are zeroed.
    for (int k = j - 1; k >= ellipsis; --k) out[k + gap] = out[k];
    for (int k = ellipsis; k < ellipsis + gap; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

std::optional<int> ParsePort(std::string_view s) {
  // Decimal with an optional sign, as a general integer parse takes it;
  // the range is checked when binding.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "80x" is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

// Splits at the last colon. An IPv6 host needs brackets: "[::1]:80" gives "::1" and "80", while
// "::1:80" has too many colons. An empty host or port passes here and is left to the caller.
base::Expected<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return base::Fail(base::Error::Format("address {}: {}", addr, why)); };
  auto last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The closing bracket must sit directly before the last colon, otherwise something stands
    // between host and port.
    if (end + 1 != last) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    if (addr.substr(1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (addr.substr(end + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    host = addr.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (addr.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (addr.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(last + 1))};
}

// For IPv4 the whole 127.x.x.x range counts, read from byte 12 where ParseIP puts the first part;
// for IPv6 just ::1 does.
bool IP::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  if (auto v4 = ParseV4(text)) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    return ip;
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  // An IPv4-mapped address is the IPv4 address.
  bool mapped = ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = ip.bytes[i] == 0;
  ip.v4 = mapped;
  return ip;
}

base::Expected<ListenAddr> CheckListenAddress(std::string_view addr) {
  ListenAddr out;
  out.addr = addr.empty() ? std::string(kDefaultAddr) : std::string(addr);
  auto hp = SplitHostPort(out.addr);
  if (!hp) {
    return base::Fail(hp.error().Wrapf("station: listen address {}", base::Quote(out.addr)).With(ErrListenAddress));
  }
  auto port = ParsePort(hp->port);
  if (!port) {
    return base::Fail(
        base::Error(ErrListenAddress)
            .Rewrite(fmt::format("station: listen address {}: port is not a number", base::Quote(out.addr))));
  }
  out.port = *port;
  // The name is not resolved but fixed to 127.0.0.1. Other names, and an empty host as in ":8080",
  // do not parse as an IP and are refused below.
  if (hp->host == "localhost") {
    out.ip = *ParseIP("127.0.0.1");
    return out;
  }
  if (auto ip = ParseIP(hp->host); ip && ip->IsLoopback()) {
    out.ip = *ip;
    return out;
  }
  return base::Fail(base::Error(ErrNotLoopback)
                        .Rewrite(fmt::format("station: refusing to listen on {}: the station UI is localhost only, "
                                             "use 127.0.0.1",
                                             base::Quote(out.addr))));
}

std::vector<std::string> AllowedHosts(std::string_view addr) {
  std::vector<std::string> out{Lower(addr)};
  if (auto hp = SplitHostPort(addr)) {
    // A browser may reach the same port under each of these names. If the address does not split,
    // the list holds just the address itself.
    for (std::string_view h : {"127.0.0.1:", "localhost:", "[::1]:", "::1:"}) out.push_back(std::string(h) + hp->port);
  }
  return out;
}

namespace {

bool Allowed(const std::vector<std::string>& allowed, std::string_view host) {
  return std::find(allowed.begin(), allowed.end(), Lower(host)) != allowed.end();
}

}  // namespace

std::optional<std::string> CheckHost(const std::vector<std::string>& allowed, std::string_view host) {
  if (!Allowed(allowed, host)) return "this request did not come from the station's own address";
  return std::nullopt;
}

// The checks run in order: Host, Sec-Fetch-Site, Origin. An empty Sec-Fetch-Site or Origin is
// skipped, so a client that sends neither is judged by Host alone.
std::optional<std::string> CheckOrigin(const std::vector<std::string>& allowed, std::string_view host,
                                       std::string_view sec_fetch_site, std::string_view origin) {
  auto ok = [&](std::string_view h) { return Allowed(allowed, h); };
  if (auto why = CheckHost(allowed, host)) return why;
  if (!sec_fetch_site.empty() && sec_fetch_site != "same-origin" && sec_fetch_site != "none") {
    return "this request came from another site";
  }
  if (origin.empty()) return std::nullopt;
  // scheme "://" authority [path]; the authority's host part must be ours.
  auto colon = origin.find(':');
  // An origin of "null" has no colon and is refused, as is "https".
  if (colon == std::string_view::npos || Lower(origin.substr(0, colon)) != "http" ||
      origin.substr(colon + 1, 2) != "//") {
    return "this request came from another site";
  }
  auto authority = origin.substr(colon + 3);
  authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/?#")));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || !ok(authority)) return "this request came from another site";
  return std::nullopt;
}

}  // namespace station
