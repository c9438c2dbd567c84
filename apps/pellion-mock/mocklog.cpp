/*
 * Puts the time before each message, with slashes in the date: 2025-03-04 becomes 2025/03/04.
 */
#include "mocklog.h"

#include <algorithm>

#include "base/log.h"
#include "base/time.h"

namespace mock {

void LogLine(std::string_view message) {
  std::string stamp = base::FormatLogStamp(base::Now());
  std::replace(stamp.begin(), stamp.end(), '-', '/');
  base::LogPlain(stamp + " " + std::string(message));
}

}  // namespace mock
