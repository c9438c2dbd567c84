// Code 128 barcodes: the symbol values of a text (code sets B and C, with an
// optional FNC3 after the data), their bars and spaces, and an SVG drawing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace code128 {

// A symbol value of Code 128, 0 to 106.
using Symbol = int;

inline constexpr Symbol kFNC3 = 96;  // in code sets A and B
inline constexpr Symbol kCodeC = 99;
inline constexpr Symbol kCodeB = 100;
inline constexpr Symbol kStartB = 104;
inline constexpr Symbol kStartC = 105;
inline constexpr Symbol kStop = 106;

// A character outside 32 to 126; the detail is the character in single quotes.
inline const base::ErrorKind ErrNotPrintableASCII{"code128: character outside the printable ASCII range"};
// A symbol value above 106 (or below 0).
inline const base::ErrorKind ErrSymbolRange{"code128: symbol out of range"};

// The symbols of text, from the start symbol to STOP, with the check symbol
// before STOP. Runs of digits are packed in code set C where that is shorter.
// With fnc3 the FNC3 symbol follows the data.
base::Expected<std::vector<Symbol>> Encode(std::string_view text, bool fnc3);

// The modules of the symbols, left to right: true for a bar, false for a
// space.
base::Expected<std::vector<bool>> Modules(std::span<const Symbol> symbols);

// A complete SVG document of the barcode of text: moduleWidth pixels per
// module (below 1: 2), barHeight pixels of bars (below 1: 70), quietZone
// modules of white on each side (below 10: 10), and the caption printed under
// the bars when it is not empty.
base::Expected<std::string> SVG(std::string_view text, bool fnc3, int moduleWidth, int barHeight, int quietZone,
                                std::string_view caption);

}  // namespace code128
