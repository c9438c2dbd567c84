// The console window of the console flows (the scanner wizard, enrollment,
// the release and void sessions, the port listing) and of the keyboard
// scanner in the desktop build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// While alive, the process has a console: a process without standard input
// and output (the desktop build started from the Start menu or Explorer)
// gets a console window titled title, and its missing standard handles are
// connected to it. When the process ends in a window that only it uses
// (made here, or by Windows for the console build started from the Start
// menu or Explorer) and hold is true, the destructor asks for Enter first,
// so the last lines can be read before the window closes; a window that
// stands for a station being quit must not wait for anyone. Started from
// cmd, or with its streams redirected, nothing changes. Does nothing
// outside Windows.
class ConsoleWindow {
 public:
  ConsoleWindow(const std::string& title, bool hold);
  ~ConsoleWindow();
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;

  // True when this made the window (the process had no console).
  bool made() const { return made_; }
  // Writes text to the window this made.
  void say(std::string_view text) const;

 private:
  bool made_ = false;
  bool own_ = false;
  bool hold_ = false;
};

// False when the process was started without standard input and output:
// on Windows, a program of the Windows subsystem started from the Start
// menu, Explorer or cmd. Always true elsewhere.
bool hasStandardStreams();

// Runs the console build of this program (pellion-station-console.exe
// beside it) with args in a console window of its own, and returns its exit
// status once it has ended. Windows only.
base::Expected<int> runInConsoleBuild(const std::vector<std::string>& args);

}  // namespace agent
