/*
 * Takes the offset from the C library's local zone rules; a failed conversion gives 0, meaning
 * UTC.
 */
#include <ctime>

#include "base/time.h"

namespace base {

int LocalOffsetSeconds(SysTime at) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace base
