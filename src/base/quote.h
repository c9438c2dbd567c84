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

// Outside text (a scan, a field of a fill label, a setting, an answer of the
// cloud) as a value in a log line. A value of at most kLogTextLimit bytes made
// only of letters, digits and "-_.:/+@#~%," stays as it is, so the usual
// values read as before; anything else is quoted as Quote does (empty text
// too), and a longer value is cut at a character's end after kLogTextLimit
// bytes and followed by its full length.
inline constexpr std::size_t kLogTextLimit = 120;
std::string LogText(std::string_view s);

// Whether s holds a control character: C0 (line breaks among them), DEL or
// C1, or bytes that are not UTF-8.
bool HasControlCharacter(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (-1, 1) for an invalid byte.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace base
