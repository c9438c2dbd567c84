// Linked into the desktop program only (the Windows GUI subsystem, no
// console window).
#include "config/program.h"

namespace agent {

const bool guiBuild = true;

}  // namespace agent
