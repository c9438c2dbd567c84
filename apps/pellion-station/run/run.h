// The normal life of the station after the command line and the settings
// file are merged: check the modes, open the scan source, hand the station
// to one flow, and stop in order.
#pragma once

#include <optional>
#include <string>

#include "config/flags.h"
#include "config/settings.h"

namespace agent {

struct RunInput {
  Options opts;                    // merged flags and settings
  std::optional<FileConfig> file;  // for the keys without a flag
  std::string configPath;          // empty without a settings file
  bool writeBlankNamed = false;    // --write-blank given, or write_blank in the file
};

// Returns the exit status of a normal end; a start that cannot go on ends
// the process through fatalStartup.
int run(RunInput in);

}  // namespace agent
