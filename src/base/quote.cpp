/*
 * Makes text of unknown content fit for messages and logs by walking it one UTF-8 sequence at a
 * time. DecodeRune sets the pace for the other functions: each adds the returned length to its
 * index, and a bad byte counts as length 1, so the walk moves on and picks up again at the next
 * byte. LogText decides between plain, quoted and shortened output and leaves the escaping to
 * Quote.
 */
#include "base/quote.h"

#include <algorithm>

#include <fmt/format.h>

namespace base {

// The caller must keep i below s.size(), as s[i] is read unchecked. The lead byte gives the length
// and the first bits, and each continuation byte adds six more: C3 A9 starts with 3, then (3 << 6)
// | 0x29 gives U+00E9.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  constexpr auto bad = std::pair<char32_t, std::size_t>{char32_t(-1), 1};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Below min the sequence is longer than its value needs: C0 80 decodes to 0, under 0x80, and is
  // refused. Surrogates and values past U+10FFFF are not valid UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, n};
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp == char32_t(-1)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

bool Printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;               // soft hyphen
  if (cp == 0x61C) return false;              // Arabic letter mark
  if (cp >= 0x2028 && cp <= 0x2029) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE just as for
  // 0xFFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp == char32_t(-1)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool HasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == char32_t(-1)) return true;
    i += n;
  }
  return false;
}

namespace {

bool plainLogChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.:/+@#~%,").find(c) != std::string_view::npos;
}

}  // namespace

std::string LogText(std::string_view s) {
  if (!s.empty() && s.size() <= kLogTextLimit && std::all_of(s.begin(), s.end(), plainLogChar)) return std::string(s);
  if (s.size() <= kLogTextLimit) return Quote(s);
  // Steps by whole sequences so the cut never splits a character: after 119 ASCII bytes a two-byte
  // character would reach 121, so the cut stays at 119. The limit counts input bytes; escapes can
  // make the quoted text longer.
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t n = DecodeRune(s, end).second;
    if (end + n > kLogTextLimit) break;
    end += n;
  }
  return fmt::format("{}... ({} bytes)", Quote(s.substr(0, end)), s.size());
}

}  // namespace base
