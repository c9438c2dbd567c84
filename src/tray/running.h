// The tray that runs now, for Quit. Internal to the tray library.
#pragma once

#include "tray/tray.h"

namespace tray {

// Makes menu the running tray (ending it at once when Quit came first), or
// clears it with nullptr.
void setRunning(const Menu* menu);

}  // namespace tray
