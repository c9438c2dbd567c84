#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/tasks.h"
#include "platform/shutdown.h"

namespace agent {
namespace {

// The only process-wide state, as a signal handler has no other way in, set
// and cleared by the notifier that installs and removes the handlers: the
// write end of its pipe (the only async-signal-safe way out)...
std::atomic<int> g_signal_fd{-1};
// ...and the handlers between taking the descriptor and being done with it. The
// notifier closes the pipe only once none is, so a handler running on
// another thread never writes to a closed descriptor (or to whatever file
// was opened under its number meanwhile).
std::atomic<int> g_handlers_running{0};

extern "C" void onSignal(int sig) {
  int saved_errno = errno;
  ++g_handlers_running;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  --g_handlers_running;
  errno = saved_errno;
}

sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

// A handler runs on whichever thread the signal hits. Sanitizer runtimes
// hold a signal back until that thread next enters their code: a
// short-lived thread may end first, taking the request with it, and one
// waiting in accept() may never come back. So the signals are blocked in the
// run's threads (StopRequestsHeld) and unblocked only in the notifier's
// reader, which always waits in poll.
struct StopRequestsHeld::Impl {
  sigset_t old_mask{};
};

StopRequestsHeld::StopRequestsHeld() : impl_(std::make_unique<Impl>()) {
  const sigset_t stop_signals = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &impl_->old_mask);
}

StopRequestsHeld::~StopRequestsHeld() { ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr); }

struct SignalNotifier::Impl {
  int sig_pipe[2] = {-1, -1};
  int stop_pipe[2] = {-1, -1};
  struct sigaction old_int {
  }, old_term{};
  bool reading = false;
  base::TaskGroup reader;  // its stop wakes the poll through stop_pipe
};

SignalNotifier::SignalNotifier(base::Channel<int>& requests) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  if (::pipe2(im.sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(im.stop_pipe, O_CLOEXEC) != 0) return;
  g_signal_fd = im.sig_pipe[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &im.old_int);
  ::sigaction(SIGTERM, &sa, &im.old_term);
  im.reading = true;
  im.reader.Go([&im, &requests](const base::Context& stop) {
    const sigset_t stop_signals = stopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    auto wake = stop.OnDone([fd = im.stop_pipe[1]] { [[maybe_unused]] ssize_t n = ::write(fd, "x", 1); });
    pollfd fds[2] = {{im.sig_pipe[0], POLLIN, 0}, {im.stop_pipe[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      unsigned char b;
      while (::read(im.sig_pipe[0], &b, 1) == 1) requests.TrySend(b);
    }
  });
}

SignalNotifier::~SignalNotifier() {
  Impl& im = *impl_;
  if (im.reading) {
    ::sigaction(SIGINT, &im.old_int, nullptr);
    ::sigaction(SIGTERM, &im.old_term, nullptr);
    g_signal_fd = -1;
    while (g_handlers_running.load() != 0) std::this_thread::yield();
    im.reader.Stop();
    im.reader.Join();
  }
  for (int fd : {im.sig_pipe[0], im.sig_pipe[1], im.stop_pipe[0], im.stop_pipe[1]})
    if (fd >= 0) ::close(fd);
}

}  // namespace agent
