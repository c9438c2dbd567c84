/*
 * Builds both strings byte by byte, high nibble first, from a digit table; empty input gives an
 * empty string.
 */
#include "nfc/hex.h"

namespace nfc {

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string SpacedHex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 3);
  for (std::uint8_t c : b) {
    // The blank precedes each byte but the first, so none trails.
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace nfc
