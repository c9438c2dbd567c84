// What the station says when a start cannot go on: the log line for the
// technician and the message for the person at the station.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

std::string startupMessage(std::string_view what, const base::Error& err);
std::string configParseMessage(std::string_view path, const base::Error& complaint);
std::string configValueMessage(std::string_view path, std::string_view key, std::string_view value,
                               const base::Error& err, std::string_view example);
std::string scannerMessage(const base::Error& err);
// The station screen could not start, most often because a first copy holds
// its port.
std::string portBusyMessage(const base::Error& err);
extern const std::string_view kTwoJobsMessage;
// A second copy started while the first runs with its tray icon.
extern const std::string_view kAlreadyRunningMessage;
// The chip reader could not be opened at start.
std::string readerMessage(const base::Error& err);
// A start with neither a scanner port nor keyboard mode (most often a first
// start before enrollment); path is the settings file (or its usual name when
// none was loaded).
std::string noInputMessage(std::string_view path);

inline constexpr std::string_view kStartupAlertTitle = "Corvane Station could not start";

// Ends a start that cannot go on: the log line goes to the log as it is, the
// message to the person at the station; the process ends with status 3.
[[noreturn]] void fatalStartup(std::string_view logLine, std::string message);

}  // namespace agent
