// Operating-system facts the program needs: folders, host name, environment.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace base {

// The user's roaming application-data folder (%AppData% on Windows,
// $XDG_CONFIG_HOME or ~/.config elsewhere).
Expected<std::string> UserConfigDir();
// UserConfigDir joined with "pellion-agent".
Expected<std::string> AppDir();
// The running executable's full path.
Expected<std::string> ExecutablePath();
// The computer's host name.
Expected<std::string> Hostname();
std::optional<std::string> Getenv(const std::string& name);
// Sets a variable of this process's environment (UTF-8 on every platform).
Status Setenv(const std::string& name, const std::string& value);

}  // namespace base
