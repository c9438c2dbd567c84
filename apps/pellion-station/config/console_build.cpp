// The console build's value, alone in its file: a program that links
// gui_build.cpp defines the same name itself and this file is never pulled
// out of the station library.
#include "config/program.h"

namespace agent {

const bool guiBuild = false;

}  // namespace agent
