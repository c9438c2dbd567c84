// The few socket operations the station server needs, one implementation per
// platform (net_posix.cpp, net_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "station/addr.h"

namespace station {

namespace net {

// A socket handle as an integer wide enough for both platforms' kinds.
using Socket = std::intptr_t;
inline constexpr Socket kInvalid = -1;

// A listening TCP socket on ip:port that no other program can share (a
// second station on the same port fails here). Errors read "bind: ..." and
// carry ErrAddressInUse when the port is taken.
base::Expected<Socket> Listen(const IP& ip, int port);
// The port a bound socket ended up on.
int LocalPort(Socket s);

// Non-blocking with Nagle off, so every event goes out at once.
bool Prepare(Socket s);
void ShutdownBoth(Socket s);
// Ends what this side sends; replies can still be read.
void ShutdownSend(Socket s);
void Close(Socket s);

enum class Wait { Ready, Timeout, Error };
// Waits up to timeout_ms (0: just looks) until s can be read (or has hung
// up) or written.
Wait WaitReadable(Socket s, int timeout_ms);
Wait WaitWritable(Socket s, int timeout_ms);

// Non-blocking transfers: the count, 0 at the peer's end of stream (Recv),
// kAgain when nothing can move right now, kFailed on errors.
inline constexpr std::ptrdiff_t kAgain = -2;
inline constexpr std::ptrdiff_t kFailed = -1;
std::ptrdiff_t Recv(Socket s, char* buf, std::size_t n);
std::ptrdiff_t Send(Socket s, const char* buf, std::size_t n);
// True when the peer has closed its side (looks without waiting or taking
// any data).
bool PeerClosed(Socket s);

struct Endpoint {
  std::string ip;
  int port = 0;
};
Endpoint PeerEndpoint(Socket s);
Endpoint LocalEndpoint(Socket s);

// A connected, blocking client socket (tests and benchmarks play the pages
// with it). recv_buffer > 0 shrinks the receive buffer before connecting.
base::Expected<Socket> Dial(const IP& ip, int port, int recv_buffer = 0);

}  // namespace net
}  // namespace station
