#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/desktop.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder that stands in for PATH, holding programs that write their
// arguments to a file, one per line.
class FakePath {
 public:
  FakePath() {
    dir_ = fs::temp_directory_path() / ("desktop-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
    // The fakes never open a window, but the station window is only tried
    // where there is a display.
    if (const char* d = std::getenv("DISPLAY")) oldDisplay_ = d;
    setenv("DISPLAY", ":99", 1);
  }
  ~FakePath() {
    if (oldDisplay_) {
      setenv("DISPLAY", oldDisplay_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    setenv("PATH", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void add(const std::string& name) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << (dir_ / (name + ".args")).string()
                     << ".tmp\n/bin/mv " << (dir_ / (name + ".args")).string() << ".tmp "
                     << (dir_ / (name + ".args")).string() << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // The arguments the program was started with, once it has run.
  std::string args(const std::string& name) {
    fs::path p = dir_ / (name + ".args");
    for (int i = 0; i < 600 && !fs::exists(p); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool ran(const std::string& name) { return fs::exists(dir_ / (name + ".args")); }

 private:
  fs::path dir_;
  std::string old_;
  std::optional<std::string> oldDisplay_;
};

TEST(StationWindow, ChromiumInAppModeWhenInstalled) {
  FakePath path;
  path.add("chromium");
  path.add("xdg-open");
  EXPECT_TRUE(findChrome().ends_with("/chromium")) << findChrome();
  openStationWindow("http://127.0.0.1:8478/");
  EXPECT_EQ(path.args("chromium"), "--app=http://127.0.0.1:8478/\n--window-size=1280,800\n");
  EXPECT_FALSE(path.ran("xdg-open"));
}

TEST(StationWindow, DefaultBrowserWithoutChromium) {
  FakePath path;
  path.add("xdg-open");
  openStationWindow("http://127.0.0.1:8478/?a=1&b=2");
  EXPECT_EQ(path.args("xdg-open"), "http://127.0.0.1:8478/?a=1&b=2\n");
}

// Pages (the setup sheet) go to the browser the user named; without one,
// to Chromium when installed.
TEST(Browser, NamedBrowserFirstThenChromium) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    FakePath path;
    path.add("chromium");
    path.add("my-browser");
    if (named) setenv("BROWSER", "my-browser", 1);
    openBrowser("file:///tmp/setup%20sheet.html");
    unsetenv("BROWSER");
    std::string ran = named ? "my-browser" : "chromium";
    EXPECT_EQ(path.args(ran), "file:///tmp/setup%20sheet.html\n");
    EXPECT_FALSE(path.ran(named ? "chromium" : "my-browser"));
  }
}

// With no display (a service, a test run, an ssh session) the browser would
// only fail after writing its profile into the home folder: nothing is
// started and the log says where the screen is.
TEST(StationWindow, NoDisplayStartsNothingAndSaysWhereTheScreenIs) {
  FakePath path;
  path.add("chromium");
  path.add("xdg-open");
  unsetenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::optional<std::string> oldWayland = wayland ? std::optional<std::string>(wayland) : std::nullopt;
  unsetenv("WAYLAND_DISPLAY");
  std::vector<std::string> lines;
  base::SetLogOutput([&](std::string_view l) { lines.emplace_back(l); });
  openStationWindow("http://127.0.0.1:8478/");
  base::SetLogOutput(nullptr);
  if (oldWayland) setenv("WAYLAND_DISPLAY", oldWayland->c_str(), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(path.ran("chromium"));
  EXPECT_FALSE(path.ran("xdg-open"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ui] no display to open the station screen on: open http://127.0.0.1:8478/ in a browser"),
            std::string::npos)
      << lines[0];
}

TEST(StationWindow, NothingToStartReturnsAtOnce) {
  FakePath path;
  openStationWindow("http://127.0.0.1:8478/");
  openBrowser("http://127.0.0.1:8478/");
  SUCCEED();
}

TEST(Alert, GoesToStandardError) {
  char name[] = "/tmp/alert-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  int saved = dup(2);
  dup2(fd, 2);
  showAlert("Corvane Station could not start", "The port is taken.\nNothing was changed.");
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  unlink(name);
  EXPECT_EQ(s.str(), "Corvane Station could not start: The port is taken.\nNothing was changed.\n");
}

TEST(KeepAwake, SaysPlainlyThatItIsNotAvailable) {
  std::vector<std::string> lines;
  base::SetLogOutput([&](std::string_view l) { lines.emplace_back(l); });
  auto stop = startKeepAwake();
  stop();
  base::SetLogOutput(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[start] keep-awake not available"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace agent
