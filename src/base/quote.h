// Double-quoted text with escapes, as "%q" prints it in messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Quotes s: printable characters as they are, \" and \\ escaped, the usual
// control escapes (\a \b \f \n \r \t \v), other control or non-printable
// characters as \xNN, \uNNNN or \UNNNNNNNN, and bytes that are not UTF-8 as
// \xNN.
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (-1, 1) for an invalid byte.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace base
