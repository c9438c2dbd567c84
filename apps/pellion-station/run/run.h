// The normal life of the station after the command line and the settings
// file are merged: check the modes, open the scan source, hand the station
// to one flow, and stop in order.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/flags.h"
#include "config/settings.h"
#include "flow/screen.h"

namespace agent {

struct RunInput {
  Options opts;                    // merged flags and settings
  std::optional<FileConfig> file;  // for the keys without a flag
  std::string configPath;          // empty without a settings file
  bool write_blank_named = false;  // --write-blank given, or write_blank in the file
  // Told when the station screen is up and before it stops (the tray); may
  // be null.
  ScreenWatcher* watcher = nullptr;
  // The tray's quit request; none without a tray.
  std::optional<base::Context> quit;
};

// Returns the exit status of a normal end, or the start failure (kind
// ErrStartFailed) of a start that could not go on, after releasing whatever
// it had acquired.
base::Expected<int> run(RunInput in);

}  // namespace agent
