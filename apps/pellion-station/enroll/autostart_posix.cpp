/*
 * Builds the XDG logon start over the user's autostart folder, or one carrying the error when no
 * config folder is found.
 */
#include <filesystem>

#include "base/platform.h"
#include "enroll/logonstart.h"

namespace agent {

std::unique_ptr<LogonStart> platformLogonStart() {
  // $XDG_CONFIG_HOME, else ~/.config.
  auto config = base::UserConfigDir();
  if (!config) return std::make_unique<XdgLogonStart>(XdgLogonStart::Unavailable(config.error().message()));
  return std::make_unique<XdgLogonStart>((std::filesystem::path(*config) / "autostart").string());
}

}  // namespace agent
