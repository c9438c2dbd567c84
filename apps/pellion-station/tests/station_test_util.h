// Helpers shared by the tests of enrollment, the logon start, the process
// layer and the supervisor.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cerrno>
#endif

namespace agent::testing {

namespace fs = std::filesystem;

inline fs::path u8path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The tests' own child program, built beside the test program.
inline std::string testChildPath() {
  fs::path self = u8path(*base::ExecutablePath());
  std::u8string p = (self.parent_path() / ("station_test_child" + self.extension().string())).u8string();
  return std::string(p.begin(), p.end());
}

// A fresh folder for one test, removed with everything in it afterwards.
class TempDir {
 public:
  explicit TempDir(std::string_view name) {
    path_ = fs::temp_directory_path() /
            fmt::format("pellion-{}-{}", name, std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { base::SetLogOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(std::string_view part) { return Text().find(part) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(u8path(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (generously) until the file exists and has a line in it.
inline bool waitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string t = readText(path);
    if (t.find('\n') != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True once no process of that number runs any more (it was ended and
// waited for).
inline bool processGone(int pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  DWORD code = 0;
  bool gone = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  CloseHandle(h);
  return gone;
#else
  return ::kill(pid, 0) != 0 && errno == ESRCH;
#endif
}

}  // namespace agent::testing
