/*
 * Runs a private pcscd as a child process and makes sure that it is the one answering on the fixed
 * socket. Start first clears away its own child and any daemon noted by a crashed run, refuses to
 * go on beside a foreign one, then spawns and polls until the socket accepts a connection or the
 * child ends. Stop terminates and reaps the child, then waits for the socket to fall silent. The
 * pid file in /tmp carries the daemon's identity from one run to the next.
 */
#include "nfc/testkit/pcscd.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef PELLION_NFC_TESTDATA
#error "PELLION_NFC_TESTDATA must name the reader definition folders"
#endif

extern char** environ;

namespace nfc::testkit {
namespace {

constexpr char kSocket[] = "/run/pcscd/pcscd.comm";
constexpr char kPidFile[] = "/run/pcscd/pcscd.pid";
// Where these tests note the pcscd they started, so a crashed run's daemon
// can be stopped by the next one.
constexpr char kOwnPidFile[] = "/tmp/pellion-nfc-test-pcscd.pid";
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);

// Connects instead of looking for the file, since a socket file left by a killed daemon still
// exists but refuses connections.
bool SocketAnswers() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSocket);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A process that is gone or only a zombie.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself contain one, so the search runs from the
  // end. In "123 (pcscd) Z 1" the state letter is two characters after the last parenthesis.
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.substr(close_paren + 2, 1) == "Z";
}

bool IsPcscd(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "pcscd";
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it gets at least one try even with a zero
  // timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

void StopStale() {
  std::ifstream own(kOwnPidFile);
  pid_t pid = 0;
  // Zero and negative values must not reach kill, where they address process groups rather than
  // one process.
  if (!(own >> pid) || pid <= 0) return;
  // Pids are reused, so the name is checked too; otherwise an unrelated process could be stopped.
  if (!Gone(pid) && IsPcscd(pid)) {
    ::kill(pid, SIGTERM);
    if (!WaitFor([&] { return Gone(pid); }, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
    WaitFor([&] { return Gone(pid); }, std::chrono::seconds(5));
  }
  std::filesystem::remove(kOwnPidFile);
}

// The pid in pcscd's own pid file when that process still runs.
pid_t OtherPcscd() {
  std::ifstream f(kPidFile);
  pid_t pid = 0;
  if (f >> pid && pid > 0 && !Gone(pid) && IsPcscd(pid)) return pid;
  return -1;
}

}  // namespace

std::string ReaderFolder(const std::string& model) {
  return (std::filesystem::path(PELLION_NFC_TESTDATA) / ("reader-" + model)).string();
}

std::string EmptyReaderFolder() {
  const auto dir = std::filesystem::temp_directory_path() / "pellion-nfc-no-readers";
  std::filesystem::create_directories(dir);
  // The folder outlives a run, so anything left in it is removed on every call.
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
  return dir.string();
}

base::Status Pcscd::Start(const std::string& config_dir, const std::string& log_path) {
  Stop();
  StopStale();
  if (pid_t other = OtherPcscd(); other > 0) {
    return base::Failf("another pcscd (pid {}) is running; these tests need the machine's only pcscd", other);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added: stdout must already be the log before stderr is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string dir = config_dir;
  char arg0[] = "pcscd", arg1[] = "--foreground", arg2[] = "-c";
  char* argv[] = {arg0, arg1, arg2, dir.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "pcscd", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not promise to set errno.
  if (rc != 0) return base::Failf("starting pcscd: error {}", rc);
  pid_ = pid;
  // Noted before the wait for readiness, so a run that crashes during it still leaves a trace for
  // StopStale.
  std::ofstream(kOwnPidFile) << pid << "\n";
  const bool ready = WaitFor(
      [&] {
        int status = 0;
        // A child that has ended also stops the wait. This sets pid_ to -1 and returns true, so
        // pid_ has to be checked before ready below.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return SocketAnswers();
      },
      kReadyTimeout);
  if (pid_ < 0) return base::Failf("pcscd ended at start; see {}", log_path);
  if (!ready) {
    Stop();
    return base::Failf("pcscd did not open {} within {}s; see {}", kSocket, kReadyTimeout.count(), log_path);
  }
  return {};
}

void Pcscd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // waitpid both detects the end and reaps the child, so no zombie remains.
  bool reaped = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  std::filesystem::remove(kOwnPidFile);
  // pcscd removes its socket on the way out; a killed one leaves it behind.
  WaitFor([] { return !SocketAnswers(); }, std::chrono::seconds(2));
}

}  // namespace nfc::testkit
