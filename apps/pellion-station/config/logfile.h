// The log file: where the process logger writes once a file is open, with
// rotation at 5 MiB and one old generation kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

inline constexpr std::int64_t kLogRotateBytes = 5'242'880;

// The application folder joined with "pellion-agent.log".
base::Expected<std::string> DefaultLogFile();
// "pellion-station.log" beside the executable, then in the application folder.
std::vector<std::string> startupLogCandidates();
// Opens the first startup-log candidate that works, without a console mirror
// unless mirror.
base::Expected<std::string> openStartupLog(bool mirror = false);
// Opens and installs a log file (empty path: DefaultLogFile()). Unless
// noMirror, every line is also written to standard error.
base::Expected<std::string> openLogFile(const std::string& path, bool noMirror);
// Uninstalls and closes the log file; the logger writes to standard error
// again. Calling it again does nothing.
void closeLogFile();

}  // namespace agent
