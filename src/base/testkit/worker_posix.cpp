/*
 * Runs a worker as a child process whose standard input is the read end of a pipe. Start forks and
 * executes the program and keeps the pid and the write end in the Handle; Send and CloseInput use
 * the pipe, Kill and Wait the pid. Once Wait has set reaped, the pid is not used again.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/testkit/worker.h"

namespace base::testing {

struct Worker::Handle {
  pid_t pid = -1;
  int input = -1;  // write end of its standard input
  int status = 0;
  bool reaped = false;
};

Worker::Worker(std::unique_ptr<Handle> h) : h_(std::move(h)) {}

Worker::~Worker() {
  // Kill comes before Wait, because a worker still reading its input would otherwise never end:
  // the pipe is closed only afterwards.
  if (!h_->reaped) {
    Kill();
    Wait();
  }
  CloseInput();
}

std::unique_ptr<Worker> Worker::Start(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // Not inherited by workers started later: only this one may hold its input open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Points into argv_text, which must be complete by now and stay unchanged until execv, since
  // growing it could move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  // dup2 leaves descriptor 0 without the close-on-exec flag, so it survives execv while the pipe's
  // own descriptors do not. If execv fails the child exits with 127, which Wait then returns.
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  auto h = std::make_unique<Handle>();
  h->pid = pid;
  h->input = fds[1];
  return std::unique_ptr<Worker>(new Worker(std::move(h)));
}

bool Worker::Send(std::string_view bytes) {
  if (h_->input < 0) return false;
  // A worker that has gone must not end the test with SIGPIPE.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  bool ok = true;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(h_->input, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A pipe may take only part of the bytes; the loop sends the rest.
    if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  return ok;
}

void Worker::CloseInput() {
  if (h_->input >= 0) ::close(h_->input);
  h_->input = -1;
}

void Worker::Kill() {
  // After reaping, the system may give the pid to another process, which must not get the signal.
  if (!h_->reaped) ::kill(h_->pid, SIGKILL);
}

int Worker::Wait() {
  if (!h_->reaped) {
    while (::waitpid(h_->pid, &h_->status, 0) < 0 && errno == EINTR) {
    }
    h_->reaped = true;
  }
  // A worker ended by a signal has no exit code, hence -1. Later calls answer from the stored
  // status.
  return WIFEXITED(h_->status) ? WEXITSTATUS(h_->status) : -1;
}

std::string ProgramBeside(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / std::string(name)).string();
}

}  // namespace base::testing
