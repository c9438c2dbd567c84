// The console window of the console flows (the scanner wizard, enrollment,
// the release and void sessions, the port listing) and of the keyboard
// scanner in the desktop build.
#pragma once

#include <string>

namespace agent {

// While alive, the console flow has a console: in the desktop build (no
// console of its own) started without standard input or output, as the
// Start menu or Explorer start it, a console window titled title is made
// and the missing standard streams are connected to it. When the flow ends
// in a window that only this process uses (made here, or by Windows for the
// console build started from the Start menu or Explorer), the destructor
// asks for Enter first, so the last lines can be read before the window
// closes (when hold is true: a window that stands for a station that is
// being quit must not wait for anyone). Started from cmd, or with its
// streams redirected, nothing changes. Does nothing outside Windows.
class consoleWindow {
 public:
  consoleWindow(const std::string& title, bool hold);
  ~consoleWindow();
  consoleWindow(const consoleWindow&) = delete;
  consoleWindow& operator=(const consoleWindow&) = delete;

  // True when this made the window (the process had no console).
  bool made() const { return made_; }

 private:
  bool made_ = false;
  bool hold_ = false;
};

}  // namespace agent
