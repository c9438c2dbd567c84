#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/childprocess.h"

extern char** environ;

namespace agent {
namespace {

std::vector<char*> argvOf(const std::string& program, std::vector<std::string>& storage,
                          const std::vector<std::string>& args) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// A process started by a parent that ignores SIGCHLD inherits that, and then
// the system reaps its children by itself: waiting for one fails and its
// exit status is lost. Children are waited for here, so the default comes
// back before any is started.
void reportChildExits() {
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0) return;
  if (now.sa_handler != SIG_IGN && (now.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

// The child starts with the default handling of SIGCHLD (for the children
// it waits for in turn) and SIGPIPE (so a tool writing to a closed pipe
// ends), and with no signal blocked.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGCHLD);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &def);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttrs() { posix_spawnattr_destroy(&attr_); }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The exit code as the supervisor reads it.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int Wait() override {
    // Waits without reaping first, so a signal sent meanwhile can never
    // reach another process that was given the same number.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return 1;
    }
    std::lock_guard lock(mu_);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r != pid_) return 1;
    return exitCodeOf(status);
  }

  void Terminate() override { signal(SIGTERM); }
  void Kill() override { signal(SIGKILL); }

 private:
  void signal(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, sig);
  }

  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

base::Error spawnError(const std::string& program, int err) {
  return base::Error::Format("start {}: {}", program, std::strerror(err));
}

class PosixRunner final : public ProcessRunner {
 public:
  explicit PosixRunner(std::chrono::milliseconds limit) : limit_(limit) {}
  base::Expected<CapturedRun> Run(const std::string& program, const std::vector<std::string>& args) override {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return base::Fail(spawnError(program, errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    std::vector<std::string> storage;
    auto argv = argvOf(program, storage, args);
    reportChildExits();
    SpawnAttrs attrs;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, attrs.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc != 0) {
      ::close(pipe[0]);
      return base::Fail(spawnError(program, rc));
    }
    CapturedRun run;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    bool timedOut = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd pfd{pipe[0], POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline is checked above
      if (ready < 0) break;
      ssize_t n = ::read(pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return base::Failf("wait for {}: {}", program, std::strerror(errno));
    }
    if (timedOut) return base::Fail(runTimedOut(program, limit_));
    run.exit_code = exitCodeOf(status);
    return run;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

base::Expected<std::unique_ptr<ChildProcess>> StartChild(const std::string& program,
                                                         const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  auto argv = argvOf(program, storage, args);
  reportChildExits();
  SpawnAttrs attrs;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, attrs.get(), argv.data(), environ);
  if (rc != 0) return base::Fail(spawnError(program, rc));
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
}

std::shared_ptr<ProcessRunner> NewProcessRunner(std::chrono::milliseconds limit) {
  return std::make_shared<PosixRunner>(limit);
}

}  // namespace agent
