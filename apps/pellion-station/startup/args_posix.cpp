/*
 * Copies argv past the program name; an argc of 0 or 1 gives an empty list.
 */
#include "startup/entry.h"

namespace agent {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

}  // namespace agent
