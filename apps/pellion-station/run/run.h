// The normal life of the station after the command line and the settings
// file are merged: check the modes, open the scan source, hand the station
// to one flow, and stop in order.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/flags.h"
#include "config/settings.h"

namespace agent {

struct RunInput {
  Options opts;                    // merged flags and settings
  std::optional<FileConfig> file;  // for the keys without a flag
  std::string configPath;          // empty without a settings file
  bool writeBlankNamed = false;    // --write-blank given, or write_blank in the file
};

// Returns the exit status of a normal end, or the start failure (kind
// ErrStartFailed) of a start that could not go on, after releasing whatever
// it had acquired.
base::Expected<int> run(RunInput in);

}  // namespace agent
