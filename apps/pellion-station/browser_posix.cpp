/*
 * Starts the program named by BROWSER, or else xdg-open, with the URL as its one argument, no
 * shell in between and its standard streams on /dev/null.
 */
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "base/platform.h"
#include "browser.h"

extern char** environ;

namespace agent {

void openBrowser(const std::string& url) {
  std::string program = base::Getenv("BROWSER").value_or("");
  if (program.empty()) program = "xdg-open";
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  // The browser's chatter does not belong in the console dialogue.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to non-const char, so both strings are copied into locals that last until
  // the call returns.
  std::string arg0 = program, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace agent
