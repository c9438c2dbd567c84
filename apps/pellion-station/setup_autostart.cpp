// The logon start that the setup wizard offers at its end.
#include "setup.h"

namespace agent {

void offerAutostart(const std::function<void(std::string_view)>& out) {
  out("\n  Starting by itself at logon is not part of this build of Corvane Station,\n"
      "  so nothing was set up. After a reboot, start Corvane Station by hand.\n");
}

}  // namespace agent
