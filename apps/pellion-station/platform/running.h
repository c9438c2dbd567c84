// Other copies of this program that are running for the same user: found
// by their file name (either build), asked to stop as the tray's Quit or the
// supervisor's stop would, and waited for. The installer and the
// uninstaller run this before they replace or remove the program's files.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"

namespace agent {

struct RunningCopy {
  unsigned long pid = 0;
  std::string path;  // the program's file, or its name when the path cannot be read
};

// Asks every other running copy of the station program (both builds) to
// stop, again every few tenths of a second (a copy that is still starting
// takes requests only once its run is under way), until each has ended or
// wait has passed. Returns the copies still running then.
std::vector<RunningCopy> stopRunningCopies(base::Duration wait);

}  // namespace agent
