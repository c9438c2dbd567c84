/*
 * Cleans up serial codes and checks them by arithmetic, keeping no state. Validate passes the text
 * through Normalize, which trims it with TrimSpace, then tests length, alphabet and check
 * character in that order. CheckCharacter does not normalize, so lower-case letters in its body
 * yield nothing.
 */
#include "serialcode/serialcode.h"

#include <cstdint>

#include "base/quote.h"
#include "base/unicode.h"

namespace serialcode {
namespace {

int symbolValue(char c) {
  std::size_t pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Length of the white space rune that ends at s[end-1], or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
  std::string_view head = s.substr(0, end);
  // A UTF-8 sequence is at most four bytes: try each start that could end here.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto [r, n] = base::DecodeRune(head, end - len);
    // The rune must fill all len bytes: for E3 80 80, lengths 1 and 2 start on continuation bytes,
    // while length 3 decodes to the ideographic space and returns 3.
    if (n == len && r != static_cast<char32_t>(-1)) return base::IsSpace(r) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [r, n] = base::DecodeRune(text, begin);
    if (r == static_cast<char32_t>(-1) || !base::IsSpace(r)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = spaceEndingAt(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string Normalize(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s) {
    // Upper-casing comes first so that i, l and o also reach the replacements below.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
  }
  return s;
}

std::optional<char> CheckCharacter(std::string_view body) {
  if (body.size() != kLength - 1) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : body) {
    int sym = symbolValue(c);
    if (sym < 0) return std::nullopt;
    v = v * 32 + static_cast<std::uint64_t>(sym);
  }
  // Seven symbols take 35 bits, so v cannot overflow. Body 1234567 leaves 11, which is B;
  // remainders 32 to 36 have no symbol.
  std::uint64_t r = v % 37;
  if (r >= kAlphabet.size()) return std::nullopt;
  return kAlphabet[r];
}

base::Status Validate(std::string_view text) {
  std::string s = Normalize(text);
  if (s.size() != kLength) return base::Fail(ErrLength);
  // Tested before the check character, or a bad symbol would be reported as a mismatch.
  for (char c : s) {
    if (symbolValue(c) < 0) return base::Fail(ErrInvalidChar);
  }
  auto check = CheckCharacter(std::string_view(s).substr(0, kLength - 1));
  if (!check || *check != s[kLength - 1]) return base::Fail(ErrCheckMismatch);
  return {};
}

}  // namespace serialcode
