// Linux and other POSIX desktops: Chromium in app mode when installed (and a
// display to show it on), else xdg-open (pages go to the BROWSER program first when one is named); alerts
// on standard error; no keep-awake.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform.h"
#include "platform/desktop.h"

namespace agent {
namespace {

// The executable file of that name on PATH, or empty.
std::string lookPath(const std::string& name) {
  auto path = base::Getenv("PATH");
  if (!path) return "";
  std::string_view rest = *path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string full = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// Starts the program detached (its own session, standard streams on
// /dev/null) and returns once it runs; the intermediate child is reaped
// here, so no zombie is left. False when it could not be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int pipefd[2];
  if (null < 0 || pipe2(pipefd, O_CLOEXEC) != 0) {
    if (null >= 0) close(null);
    return false;
  }
  pid_t child = fork();
  if (child == 0) {
    sigset_t none;  // the stop signals may be blocked in this thread
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    if (fork() != 0) _exit(0);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(program.c_str(), argv.data());
    char failed = 1;  // the write end closes on a successful exec
    (void)!write(pipefd[1], &failed, 1);
    _exit(127);
  }
  close(null);
  close(pipefd[1]);
  bool ok = false;
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char failed = 0;
    ssize_t n;
    while ((n = read(pipefd[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ok = n == 0;
  }
  close(pipefd[0]);
  return ok;
}

}  // namespace

std::string findChrome() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string p = lookPath(name);
    if (!p.empty()) return p;
  }
  return "";
}

void openStationWindow(const std::string& url) {
  // Without a display the browser only fails, and only after it has written
  // its profile into the user's home: it is not started.
  if (base::Getenv("DISPLAY").value_or("").empty() && base::Getenv("WAYLAND_DISPLAY").value_or("").empty()) {
    base::Logf("ui", "no display to open the station screen on: open {} in a browser", url);
    return;
  }
  std::string chrome = findChrome();
  if (!chrome.empty() && startDetached(chrome, {"--app=" + url, "--window-size=1280,800"})) return;
  openBrowser(url);
}

void openBrowser(const std::string& url) {
  // The user's choice of browser comes first where one is named.
  if (std::string named = base::Getenv("BROWSER").value_or(""); !named.empty()) {
    std::string program = named.find('/') == std::string::npos ? lookPath(named) : named;
    if (!program.empty() && startDetached(program, {url})) return;
  }
  std::string chrome = findChrome();
  if (!chrome.empty() && startDetached(chrome, {url})) return;
  std::string opener = lookPath("xdg-open");
  if (!opener.empty()) (void)startDetached(opener, {url});
}

void showAlert(const std::string& title, const std::string& text) {
  std::string msg = title + ": " + text + "\n";
  (void)!::write(2, msg.data(), msg.size());
}

std::function<void()> startKeepAwake() {
  base::Logf("start", "keep-awake not available on this platform: the power settings decide when this PC sleeps");
  return [] {};
}

}  // namespace agent
