// Values of pellion-station fixed for the whole program, and the ones one
// start of the program learns about itself.
#pragma once

#include <string>
#include <string_view>

#include "base/version.h"

namespace agent {

inline constexpr std::string_view kProgram = "pellion-station";

// The service that --endpoint-prod selects.
inline constexpr std::string_view kProductionEndpoint = "https://api.corvane.com";

// What one start of the program knows about itself. The entry point fills it
// in during start-up and hands it by reference to what reads it; it is only
// read once the run has begun.
struct ProgramValues {
  // The desktop build: no console window, tray mode by default, start-up
  // failures in a message box. Each program's main says which build it is.
  bool guiBuild = false;
  // The settings file that was loaded; empty when none was found.
  std::string configPath;
  // The log file that is open; empty when none is.
  std::string logFilePath;
};

}  // namespace agent
