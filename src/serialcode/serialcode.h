// Serial codes: the eight-character identity of a vial's chip, printed on
// its sticker and written in its URL. Seven characters of value and one
// check character, all from Crockford's base-32 alphabet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace serialcode {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kLength = 8;

inline const base::ErrorKind ErrLength{"serialcode: must be 8 characters"};
inline const base::ErrorKind ErrInvalidChar{"serialcode: invalid character"};
inline const base::ErrorKind ErrCheckMismatch{"serialcode: check character mismatch"};

// Trimmed, upper case, with I and L read as 1 and O as 0 (the characters
// people and scanners confuse with them).
std::string Normalize(std::string_view text);

// Normalizes text, then checks its length, its alphabet and its check
// character.
base::Status Validate(std::string_view text);

// The check character for a seven-character body, or nothing when the body
// is not seven alphabet characters or its remainder has no symbol (such a
// body never starts a valid code).
std::optional<char> CheckCharacter(std::string_view body);

// text without white space at either end (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view text);

}  // namespace serialcode
