// Program-wide values of pellion-station, set during start-up and only read
// afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/version.h"

namespace agent {

inline constexpr std::string_view kProgram = "pellion-station";

// The desktop build: no console window, tray mode by default, start-up
// failures in a message box. Fixed when the program is linked: the desktop
// program links gui_build.cpp (true); every other program and test takes the
// station library's console_build.cpp (false), which the linker leaves out
// when the program brings its own definition.
extern const bool guiBuild;

// The service that --endpoint-prod selects.
inline constexpr std::string_view kProductionEndpoint = "https://api.corvane.com";

// The settings file that was loaded; empty when none was found.
extern std::string configPath;
// The log file that is open; empty when none is.
extern std::string logFilePath;

}  // namespace agent
