// The signal handler only writes a byte to a pipe; a watcher thread reads it
// and calls the function outside signal context.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "stop.h"

namespace mock {
namespace {

int wake_fds[2] = {-1, -1};
std::thread watcher;
struct sigaction old_int, old_term;

void OnSignal(int) {
  int saved = errno;
  char b = 's';
  [[maybe_unused]] auto n = ::write(wake_fds[1], &b, 1);
  errno = saved;
}

}  // namespace

StopOnSignal::StopOnSignal(std::function<void()> fn) {
  if (::pipe(wake_fds) != 0) return;
  ::fcntl(wake_fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake_fds[1], F_SETFD, FD_CLOEXEC);
  watcher = std::thread([fn = std::move(fn)] {
    char b = 0;
    while (::read(wake_fds[0], &b, 1) < 0 && errno == EINTR) {
    }
    if (b == 's') fn();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);
}

StopOnSignal::~StopOnSignal() {
  if (wake_fds[0] < 0) return;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  char b = 'q';
  [[maybe_unused]] auto n = ::write(wake_fds[1], &b, 1);
  watcher.join();
  ::close(wake_fds[0]);
  ::close(wake_fds[1]);
  wake_fds[0] = wake_fds[1] = -1;
}

}  // namespace mock
