// What the station says when a start cannot go on: the log line for the
// technician and the message for the person at the station.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/program.h"

namespace agent {

std::string startupMessage(std::string_view what, const base::Error& err);
std::string configParseMessage(std::string_view path, const base::Error& complaint);
// A settings file that is not UTF-8 (ErrConfigEncoding).
std::string configEncodingMessage(std::string_view path, const base::Error& complaint);
std::string configValueMessage(std::string_view path, std::string_view key, std::string_view value,
                               const base::Error& err, std::string_view example);
// A value the message must not show (the API key): named by its key only.
std::string configSecretMessage(std::string_view path, std::string_view key, const base::Error& err);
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

// A start that cannot go on: the error's message is the line for the log;
// the message for the person at the station rides with it as a StartNotice.
// It travels back to the entry point like any other error, so everything
// acquired so far is released on the way.
inline const base::ErrorKind ErrStartFailed{"start failed"};
struct StartNotice {
  std::string message;
};
base::Error startFailure(std::string_view logLine, std::string message);

// Tells a start that could not go on: the log line to the log, the message
// to the person at the station (a message box in the desktop build, standard
// error otherwise) with the log file's path when one is open. Returns the
// exit status, 3.
int reportStartFailure(const base::Error& err, const ProgramValues& program);

}  // namespace agent
