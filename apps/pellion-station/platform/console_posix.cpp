#include "platform/console.h"

namespace agent {

// A terminal program on these systems always runs in the terminal it was
// started from.
ConsoleWindow::ConsoleWindow(const std::string&, bool) {}
ConsoleWindow::~ConsoleWindow() = default;
void ConsoleWindow::say(std::string_view) const {}

bool hasStandardStreams() { return true; }

base::Expected<int> runInConsoleBuild(const std::vector<std::string>&) {
  return base::Failf("there is no separate console build on this system");
}

}  // namespace agent
