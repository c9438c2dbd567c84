/*
 * Implements the station's TCP sockets on Winsock. Listen and Dial start Winsock, build the
 * address with ToSockAddr and hand the SOCKET back cast to the portable Socket type, which the
 * other functions cast again through Sock. Both return blocking sockets; Prepare makes one
 * non-blocking, after which Recv and Send can answer kAgain and the caller waits with WaitReadable
 * or WaitWritable before trying again.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/wide_win32.h"
#include "station/net.h"
#include "station/net_sockaddr.h"

namespace station::net {
namespace {

SOCKET Sock(Socket s) { return static_cast<SOCKET>(s); }

// The static local runs WSAStartup once per process, even when several threads arrive together, so
// Listen and Dial can both call this freely.
void Startup() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string LastErrorText() { return base::WinErrorText(static_cast<unsigned long>(WSAGetLastError())); }

// A timeout of 0 returns at once and a negative one waits without limit. POLLERR and POLLHUP count
// as Ready, so the recv or send that follows reports the real outcome.
Wait PollFor(Socket s, SHORT events, int timeout_ms) {
  WSAPOLLFD p{Sock(s), events, 0};
  int r = WSAPoll(&p, 1, timeout_ms);
  if (r == SOCKET_ERROR) return Wait::Error;
  if (r == 0) return Wait::Timeout;
  if ((p.revents & POLLNVAL) != 0) return Wait::Error;
  return Wait::Ready;
}

}  // namespace

base::Expected<Socket> Listen(const IP& ip, int port) {
  Startup();
  // Checked before ToSockAddr narrows the port to 16 bits, where 65537 would turn into port 1.
  if (port < 0 || port > 65535) return base::Failf("listen: invalid port {}", port);
  auto a = ToSockAddr<int>(ip, port);
  SOCKET s = WSASocketW(a.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Failf("socket: {}", LastErrorText());
  BOOL yes = TRUE;
  // Exclusive use: without it a second program could bind the same port.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
  // An IPv6 listener takes no IPv4 connections, so IPv4 needs a listener of its own.
  if (!ip.v4) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof(yes));
  if (bind(s, reinterpret_cast<sockaddr*>(&a.storage), a.len) == SOCKET_ERROR) {
    // Read before closesocket, which can replace the thread's last error.
    int err = WSAGetLastError();
    std::string text = base::WinErrorText(static_cast<unsigned long>(err));
    closesocket(s);
    base::Error e = base::Error::Format("bind: {}", text);
    // With exclusive use, a port held by another socket can also show up as WSAEACCES, so both
    // codes carry ErrAddressInUse.
    if (err == WSAEADDRINUSE || err == WSAEACCES) e = e.With(ErrAddressInUse);
    return base::Fail(e);
  }
  if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
    std::string text = LastErrorText();
    closesocket(s);
    return base::Failf("listen: {}", text);
  }
  return static_cast<Socket>(s);
}

// After Listen with port 0, this gives the port the system chose.
int LocalPort(Socket s) { return LocalEndpoint(s).port; }

// Only the switch to non-blocking decides the result; TCP_NODELAY is a latency setting the socket
// works without.
bool Prepare(Socket s) {
  u_long on = 1;
  if (ioctlsocket(Sock(s), FIONBIO, &on) != 0) return false;
  BOOL yes = TRUE;
  setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof(yes));
  return true;
}

void ShutdownBoth(Socket s) { shutdown(Sock(s), SD_BOTH); }

void ShutdownSend(Socket s) { shutdown(Sock(s), SD_SEND); }

void Close(Socket s) { closesocket(Sock(s)); }

Wait WaitReadable(Socket s, int timeout_ms) { return PollFor(s, POLLRDNORM, timeout_ms); }

Wait WaitWritable(Socket s, int timeout_ms) { return PollFor(s, POLLWRNORM, timeout_ms); }

// A result of 0 for a non-zero n means the peer has finished sending.
std::ptrdiff_t Recv(Socket s, char* buf, std::size_t n) {
  int r = recv(Sock(s), buf, static_cast<int>(n), 0);
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : kFailed;
}

std::ptrdiff_t Send(Socket s, const char* buf, std::size_t n) {
  int r = send(Sock(s), buf, static_cast<int>(n), 0);
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : kFailed;
}

// Never waits: a quiet socket polls as 0 and counts as open. MSG_PEEK leaves the byte queued for
// the next Recv.
bool PeerClosed(Socket s) {
  WSAPOLLFD p{Sock(s), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) return true;
  char c;
  int r = recv(Sock(s), &c, 1, MSG_PEEK);
  return r == 0 || (r == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

Endpoint PeerEndpoint(Socket s) {
  sockaddr_storage st{};
  int len = sizeof(st);
  if (getpeername(Sock(s), reinterpret_cast<sockaddr*>(&st), &len) != 0) return {};
  return FromSockAddr(st);
}

Endpoint LocalEndpoint(Socket s) {
  sockaddr_storage st{};
  int len = sizeof(st);
  if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&st), &len) != 0) return {};
  return FromSockAddr(st);
}

base::Expected<Socket> Dial(const IP& ip, int port, int recv_buffer) {
  Startup();
  auto a = ToSockAddr<int>(ip, port);
  SOCKET s = WSASocketW(a.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Failf("socket: {}", LastErrorText());
  // Set before connect, because the TCP window scale is agreed during the handshake.
  if (recv_buffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&recv_buffer), sizeof(recv_buffer));
  }
  BOOL yes = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof(yes));
  if (connect(s, reinterpret_cast<sockaddr*>(&a.storage), a.len) == SOCKET_ERROR) {
    std::string text = LastErrorText();
    closesocket(s);
    return base::Failf("connect: {}", text);
  }
  return static_cast<Socket>(s);
}

}  // namespace station::net
