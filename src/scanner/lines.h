// Cutting a byte stream into the lines a scanner sends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "scanner/source.h"

namespace scanner {

inline const base::ErrorKind ErrLineTooLong{"scanner: line too long"};

enum class LineEnds {
  // A line ends at CR or LF; CR LF counts once when both are in hand.
  CrOrLf,
  // A line ends at LF; a CR before it is dropped.
  Lf,
};

// Reads r until its end, an error, or emit returning false, handing emit each
// line without its end (not trimmed; possibly empty). A line that cannot fit
// in max bytes together with its end is ErrLineTooLong. The bytes after the
// last line end form a last line at the end of the stream. Ok at the end of
// the stream and when emit stops it.
base::Status ReadLines(Reader& r, LineEnds ends, std::size_t max, const std::function<bool(std::string)>& emit);

}  // namespace scanner
