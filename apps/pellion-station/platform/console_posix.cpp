#include "platform/console.h"

namespace agent {

// A terminal program on these systems always runs in the terminal it was
// started from.
consoleWindow::consoleWindow(const std::string&, bool) {}
consoleWindow::~consoleWindow() = default;

}  // namespace agent
