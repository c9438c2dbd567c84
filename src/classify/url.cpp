/*
 * Parses a URL by cutting pieces off the text: first the fragment, then the scheme, the query and
 * the authority, until the path is left. The authority is checked and then dropped, since URL has
 * no field for it. The path is decoded at once, while the query and the fragment stay as written
 * until ParseQuery reads them. Decoding goes through unescape, whose Mode decides which characters
 * are refused and what "+" means.
 */
#include "classify/url.h"

namespace classify::url {
namespace {

enum class Mode { Path, Host, UserInfo, QueryComponent };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHex has accepted; another one gives a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold as they are.
bool hostChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" i is 1, so i + 2 equals the size 3 and the
      // escape is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // In a host an escape may only stand for a character at or above 0x80,
      // except %25 itself.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      // Bytes from 0x80 on pass in a host as they are. Without the cast they would be negative
      // where char is signed, count as below 0x80 and be refused.
      if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) return std::nullopt;
      out += c;
    }
    ++i;
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    // Unsigned, so that a byte such as 0xC3 is not negative and taken for a control byte.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A test of single characters: "%" passes here, and its two digits are checked by unescape in
// validAuthority.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // A port may follow the bracket: in "[::1]:80" the last "]" is at 4 and ":80" remains. The
    // colons inside the brackets are thus not taken for the start of a port.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, Mode::Host).has_value();
}

bool validAuthority(std::string_view authority) {
  // The last "@" divides the two parts, so an earlier one belongs to the user info.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return validHost(authority);
  if (!validHost(authority.substr(at + 1))) return false;
  std::string_view userinfo = authority.substr(0, at);
  return validUserinfo(userinfo) && unescape(userinfo, Mode::UserInfo).has_value();
}

// The scheme and the rest, or nothing when the text starts with ":".
std::optional<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme has to start with a letter, so this text is treated as having none.
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

}  // namespace

std::optional<URL> Parse(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // Cut off before the query is looked for, so a "?" inside the fragment stays there.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (hasControlByte(rest)) return std::nullopt;
  auto scheme = splitScheme(rest);
  if (!scheme) return std::nullopt;
  bool hasScheme = !scheme->first.empty();
  rest = scheme->second;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (hasScheme) return u;  // opaque, such as "mailto:x": no path
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Without a scheme, a colon in the first segment is refused, as in "1a:b/c", where "1a" cannot
    // be a scheme.
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//") && (hasScheme || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (!validAuthority(authority)) return std::nullopt;
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A ";" does not separate pairs; the pair that holds it is dropped whole.
    if (pair.find(';') != std::string_view::npos) {
      q.malformed = true;
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Mode::QueryComponent);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), Mode::QueryComponent);
    if (!key || !value) {
      q.malformed = true;
      continue;
    }
    q.values.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

// The result is empty for a missing key and for an empty value alike, so callers cannot tell the
// two apart.
std::string First(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q.values) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace classify::url
