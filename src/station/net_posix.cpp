/*
 * Implements the socket operations on POSIX calls. Failures come back as values: Listen and Dial
 * return an error with text, transfers return kAgain or kFailed. The server passes an accepted
 * socket through Prepare first; after that Recv and Send return at once, and waiting happens in
 * poll, for as long as the caller's slice allows.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "station/net.h"
#include "station/net_sockaddr.h"

namespace station::net {
namespace {

int Fd(Socket s) { return static_cast<int>(s); }

std::string ErrnoText(int err) { return std::strerror(err); }

Wait PollFor(Socket s, short events, int timeout_ms) {
  pollfd p{Fd(s), events, 0};
  int r;
  // An interrupted poll starts again with the full timeout, so callers with a deadline recheck the
  // clock after each slice.
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Wait::Error;
  if (r == 0) return Wait::Timeout;
  if ((p.revents & POLLNVAL) != 0) return Wait::Error;
  // A hang-up or an error is "ready": the next transfer reports it.
  return Wait::Ready;
}

}  // namespace

base::Expected<Socket> Listen(const IP& ip, int port) {
  // Port 0 is let through: the system then picks a free port, which LocalPort reports.
  if (port < 0 || port > 65535) return base::Failf("listen: invalid port {}", port);
  auto a = ToSockAddr<socklen_t>(ip, port);
  int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", ErrnoText(errno));
  int yes = 1;
  // Lets a restarted agent take its port back from connections still in
  // TIME_WAIT. Not SO_REUSEPORT: that would let a second agent share it.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Keeps an IPv6 listener to IPv6 traffic, whatever the system's default is.
  if (!ip.v4) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    base::Error e = base::Error::Format("bind: {}", ErrnoText(err));
    if (err == EADDRINUSE) e = e.With(ErrAddressInUse);
    return base::Fail(e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("listen: {}", ErrnoText(err));
  }
  return Socket{fd};
}

int LocalPort(Socket s) { return LocalEndpoint(s).port; }

bool Prepare(Socket s) {
  // Reads the current flags first so that adding O_NONBLOCK keeps the others.
  int flags = ::fcntl(Fd(s), F_GETFL, 0);
  if (flags < 0 || ::fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int yes = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  // The result speaks for non-blocking mode alone; without TCP_NODELAY the socket still works,
  // with more delay.
  return true;
}

void ShutdownBoth(Socket s) { ::shutdown(Fd(s), SHUT_RDWR); }

void ShutdownSend(Socket s) { ::shutdown(Fd(s), SHUT_WR); }

void Close(Socket s) { ::close(Fd(s)); }

Wait WaitReadable(Socket s, int timeout_ms) { return PollFor(s, POLLIN, timeout_ms); }

Wait WaitWritable(Socket s, int timeout_ms) { return PollFor(s, POLLOUT, timeout_ms); }

std::ptrdiff_t Recv(Socket s, char* buf, std::size_t n) {
  for (;;) {
    auto r = ::recv(Fd(s), buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kAgain : kFailed;
  }
}

std::ptrdiff_t Send(Socket s, const char* buf, std::size_t n) {
  for (;;) {
    // With MSG_NOSIGNAL, writing to a closed connection fails with EPIPE and gives kFailed;
    // otherwise SIGPIPE would by default end the process.
    auto r = ::send(Fd(s), buf, n, MSG_NOSIGNAL);
    // Can be less than n when the send buffer has room for only a part.
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kAgain : kFailed;
  }
}

bool PeerClosed(Socket s) {
  pollfd p{Fd(s), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char c;
  // Peeking leaves the byte for the next Recv. While unread data is queued ahead of the end of
  // stream, the answer stays false.
  auto r = ::recv(Fd(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Endpoint PeerEndpoint(Socket s) {
  sockaddr_storage st{};
  socklen_t len = sizeof(st);
  // On failure the endpoint is an empty ip with port 0.
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&st), &len) != 0) return {};
  return FromSockAddr(st);
}

Endpoint LocalEndpoint(Socket s) {
  sockaddr_storage st{};
  socklen_t len = sizeof(st);
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&st), &len) != 0) return {};
  return FromSockAddr(st);
}

base::Expected<Socket> Dial(const IP& ip, int port, int recv_buffer) {
  auto a = ToSockAddr<socklen_t>(ip, port);
  int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", ErrnoText(errno));
  // Set before connect, because TCP agrees on its window scale during the handshake.
  if (recv_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof(recv_buffer));
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a.storage), a.len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("connect: {}", ErrnoText(err));
  }
  return Socket{fd};
}

}  // namespace station::net
