/*
 * Finds the local offset by converting the instant to local time with the system's zone rules and
 * subtracting the two tick counts; any failed conversion gives 0.
 */
#include <windows.h>

#include "base/time.h"

namespace base {

int LocalOffsetSeconds(SysTime at) {
  // FILETIME counts 100 ns ticks since 1601-01-01.
  constexpr long long kEpochDiff = 116444736000000000LL;
  // Whole seconds survive the trip through SYSTEMTIME, which holds only milliseconds, so the
  // difference below is purely the offset.
  long long ticks = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() * 10000000LL +
                    kEpochDiff;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME lf;
  if (!SystemTimeToFileTime(&local, &lf)) return 0;
  long long lticks = (static_cast<long long>(lf.dwHighDateTime) << 32) | lf.dwLowDateTime;
  return static_cast<int>((lticks - ticks) / 10000000LL);
}

}  // namespace base
