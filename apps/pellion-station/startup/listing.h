// The listing options: print a list and end.
#pragma once

namespace agent {

// Each prints to standard output and returns the exit status: 0, or 1 when
// the list could not be obtained.
int printPorts();
int printReaders();
int printReasons();

}  // namespace agent
