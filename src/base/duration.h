// Durations in the "1m30s" form: parsing and the compact text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

inline const ErrorKind ErrInvalidDuration{"time: invalid duration"};

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, ms, s, m, h), such as "300ms", "1.5h" or "2h45m".
// "0" alone is accepted.
Expected<Duration> ParseDuration(std::string_view text);

// The compact text, largest unit first: "500ms", "30s", "1m0s", "1h0m0s",
// "1.5s", "0s".
std::string FormatDuration(Duration d);

}  // namespace base
