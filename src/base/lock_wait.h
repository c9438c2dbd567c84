// The wait for a file's lock, shared by the platforms' file code.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace base {

enum class LockTry { Taken, Busy };

// Calls attempt (one try that does not block) until it takes the lock, a
// little longer apart each time. A wait that lasts beyond a moment is
// logged once, naming path; one that reaches LockWaitBound fails with
// ErrLockBusy. An error of attempt ends the wait with that error.
Status WaitForLock(const std::string& path, const std::function<Expected<LockTry>()>& attempt);

}  // namespace base
