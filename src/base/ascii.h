// Letter case of ASCII text, whatever the C locale says: protocol names,
// header names and settings keys compare this way.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace base {

constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace base
