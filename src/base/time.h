// Points in time with the zone offset they are shown in, and their texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant plus the zone offset (seconds east of UTC) it is written with.
struct Time {
  SysTime instant{};
  int offset_seconds = 0;

  bool IsZero() const { return instant.time_since_epoch().count() == 0; }
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
};

// The local zone's offset at the given instant.
int LocalOffsetSeconds(SysTime at);

Time Now();  // local
Time InLocal(SysTime at);
Time InUTC(SysTime at);

// "2025-03-04T09:15:02-05:00" ("Z" for a zero offset), whole seconds.
std::string FormatRFC3339(const Time& t);
// As above with the fraction as far as needed (up to nine digits).
std::string FormatRFC3339Nano(const Time& t);
// "2025-03-04 09:15:02" in the time's own offset, as log lines begin.
std::string FormatLogStamp(const Time& t);
// "2025-03-04" in the time's own offset.
std::string FormatDate(const Time& t);

inline const ErrorKind ErrInvalidTime{"time: invalid RFC 3339 time"};
// Parses RFC 3339 with an optional fraction; the offset is kept.
Expected<Time> ParseRFC3339(std::string_view text);

}  // namespace base
