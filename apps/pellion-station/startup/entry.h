// The entry point of pellion-station.
#pragma once

#include <string>
#include <vector>

namespace agent {

// args are the arguments after the program name; guiBuild, whether this is
// the desktop build. Returns the exit status.
int Main(const std::vector<std::string>& args, bool guiBuild);

// The process's arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace agent
