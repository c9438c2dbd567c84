// Program-wide values of pellion-station, set during start-up and only read
// afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/version.h"

namespace agent {

inline constexpr std::string_view kProgram = "pellion-station";

// The desktop build: no console window, tray mode by default, start-up
// failures in a message box. Fixed when the program is built.
inline constexpr bool guiBuild = PELLION_GUI_BUILD;

// The service that --endpoint-prod selects.
inline constexpr std::string_view kProductionEndpoint = "https://api.corvane.com";

// The settings file that was loaded; empty when none was found.
extern std::string configPath;
// The log file that is open; empty when none is.
extern std::string logFilePath;

}  // namespace agent
