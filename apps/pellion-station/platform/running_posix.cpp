/*
 * Walks /proc for this user's other processes with the same program file name, sends them SIGTERM
 * and scans again until none is left or the wait is over. Each round builds the list afresh, so
 * copies started meanwhile are asked too.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "base/platform.h"
#include "platform/running.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr base::Duration kAskEvery = 250ms;

// The processes of this user whose program file has this program's name.
std::map<pid_t, std::string> findCopies(const std::string& ownName) {
  std::map<pid_t, std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pidText = entry.path().filename().string();
    // Only all-digit entries are processes; this also keeps std::stol from throwing on names such
    // as "self".
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid == getpid()) continue;
    struct stat st {};
    // A process that ended after it was listed fails here and is skipped.
    if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != getuid()) continue;
    std::error_code linkErr;
    fs::path exe = fs::read_symlink(entry.path() / "exe", linkErr);
    if (linkErr || exe.filename().string() != ownName) continue;
    found.emplace(pid, exe.string());
  }
  return found;
}

}  // namespace

std::vector<RunningCopy> stopRunningCopies(base::Duration wait) {
  auto own = base::ExecutablePath();
  const std::string ownName = own ? fs::path(*own).filename().string() : "pellion-station";
  auto until = std::chrono::steady_clock::now() + wait;
  std::map<pid_t, std::string> left;
  for (;;) {
    left = findCopies(ownName);
    for (const auto& [pid, path] : left) kill(pid, SIGTERM);
    // Checked after the signals go out, so even a zero wait asks once, and copies signalled in the
    // last round are still returned.
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kAskEvery);
  }
  std::vector<RunningCopy> copies;
  for (const auto& [pid, path] : left) copies.push_back(RunningCopy{static_cast<unsigned long>(pid), path});
  return copies;
}

}  // namespace agent
