/*
 * Gives a file descriptor blocking reads and writes that Close can interrupt from another thread.
 * Read and Write register through enter, poll the descriptor together with a wake-up pipe, and
 * sign off through leave. Close marks the stream closed and writes to the pipe; the last user to
 * leave, or Close itself if there is none, releases the descriptor. mu_ guards closed_, users_ and
 * fd_, and is not held while polling.
 */
#include "scanner/stream_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scanner/stdin_source.h"

namespace scanner {
namespace {

base::Error sysError(std::string_view op, const std::string& name, int err) {
  return base::Error::Format("{} {}: {}", op, name, std::strerror(err));
}

}  // namespace

base::Expected<std::shared_ptr<FdStream>> FdStream::Make(int fd, bool owned, std::string name) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    // An owned descriptor is taken over even on failure, so the caller must not close it again.
    if (owned) ::close(fd);
    return base::Fail(sysError("pipe for", name, err));
  }
  return std::shared_ptr<FdStream>(new FdStream(fd, owned, std::move(name), wake[0], wake[1]));
}

FdStream::FdStream(int fd, bool owned, std::string name, int wake_read, int wake_write)
    : name_(std::move(name)), owned_(owned), wake_read_(wake_read), wake_write_(wake_write), fd_(fd) {}

// No Read or Write may still be running here, since their poll uses wake_read_.
FdStream::~FdStream() {
  Close();
  ::close(wake_read_);
  ::close(wake_write_);
}

// Each success must be matched by one leave, or the descriptor is never released.
base::Expected<int> FdStream::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::ErrClosed);
  ++users_;
  return fd_;
}

void FdStream::leave() {
  std::lock_guard lock(mu_);
  --users_;
  releaseLocked();
}

// The descriptor is closed only when nobody polls it any more, so its number
// cannot be reused under a waiting poll.
void FdStream::releaseLocked() {
  if (!closed_ || users_ > 0 || fd_ < 0) return;
  if (owned_) ::close(fd_);
  fd_ = -1;
}

base::Status FdStream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // This byte is never read back, so the pipe stays readable and wakes every waiting poll, not
  // just one.
  char b = 1;
  (void)!::write(wake_write_, &b, 1);
  releaseLocked();
  return {};
}

base::Expected<short> FdStream::wait(int fd, short events) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("poll", name_, errno));
    }
    // Looked at before the descriptor, so a closed stream gives ErrClosed even when data is ready.
    if (p[1].revents != 0) return base::Fail(base::ErrClosed);
    if (p[0].revents & POLLNVAL) return base::Fail(sysError("poll", name_, EBADF));
    if (p[0].revents != 0) return p[0].revents;
  }
}

base::Expected<std::size_t> FdStream::Read(std::span<char> buf) {
  auto fd = enter();
  if (!fd) return base::Fail(fd.error());
  base::Expected<std::size_t> result;
  for (;;) {
    auto ready = wait(*fd, POLLIN);
    if (!ready) {
      result = base::Fail(ready.error());
      break;
    }
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n >= 0) {
      result = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    // A non-blocking descriptor can have nothing left after poll reported it ready, for example
    // when another reader took the bytes.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A hang-up with nothing left to read is the end of the stream.
      if (*ready & (POLLHUP | POLLERR)) {
        result = 0;
        break;
      }
      continue;
    }
    result = base::Fail(sysError("read", name_, errno));
    break;
  }
  leave();
  return result;
}

// On an error or Close, part of the data may already have been written, and the result does not
// say how much.
base::Status FdStream::Write(std::string_view data) {
  auto fd = enter();
  if (!fd) return base::Fail(fd.error());
  base::Status result;
  while (!data.empty()) {
    auto ready = wait(*fd, POLLOUT);
    if (!ready) {
      result = base::Fail(ready.error());
      break;
    }
    ssize_t n = ::write(*fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      result = base::Fail(sysError("write", name_, errno));
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  leave();
  return result;
}

std::shared_ptr<Reader> OpenStdin() {
  // Not owned: Close ends the stream but leaves the process's descriptor 0 open.
  auto s = FdStream::Make(STDIN_FILENO, false, "standard input");
  if (!s) {
    // Without a wake-up pipe the process is out of descriptors: an input that
    // ends at once is the honest answer.
    struct Ended : Reader {
      base::Expected<std::size_t> Read(std::span<char>) override { return 0; }
      base::Status Close() override { return {}; }
    };
    return std::make_shared<Ended>();
  }
  return *s;
}

}  // namespace scanner
