// The station's HTTP layer: cpp-httplib with a task per connection and
// connections that a shutdown can always end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <httplib.h>

#include "base/tasks.h"
#include "station/http_hook.h"
#include "station/net.h"

namespace station {

// One connection's byte stream. Reads and writes wait in short slices so that
// a shutdown ends them promptly; the request header must arrive within the
// header limit, and nothing else is timed.
class Conn final : public httplib::Stream {
 public:
  struct Flags {
    std::atomic<bool> draining{false};  // no new requests: idle connections end
    std::atomic<bool> aborting{false};  // every transfer fails at once
  };

  Conn(net::Socket sock, const Flags& flags, std::chrono::milliseconds header_limit);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  ::socket_t socket() const override;

  // Waits for the next request to begin; false when the connection should end
  // (idle past keep_alive, closed by the peer, or draining).
  bool AwaitRequest(std::chrono::milliseconds keep_alive);
  // The request's header has been read: from here reads are not timed.
  void HeaderRead();
  // The peer has gone away (looks without waiting).
  bool PeerGone() const;
  // This connection carries an event stream: once the server drains, its
  // writes fail instead of waiting for a page that stopped reading.
  void EndWithDrain() { stream_ = true; }
  // Ends the connection after this reply (part of the request was not read).
  void CloseAfter() { close_after_ = true; }
  bool ClosingAfter() const { return close_after_; }
  // The request reached the station's own routing: its line and header were
  // whole, and from here its handler reads or refuses the body. A reply the
  // library makes on its own (a request line or header it refuses) never
  // gets this far and always ends the connection, since the body it left
  // unread would be taken for the next request.
  void Routed() { routed_ = true; }
  bool WasRouted() const { return routed_; }

  // The connection served on this thread, or nullptr.
  static Conn* Current();

 private:
  bool Fill();

  net::Socket sock_;
  const Flags& flags_;
  std::chrono::milliseconds header_limit_;
  std::chrono::steady_clock::time_point read_deadline_{};
  bool timed_ = false;
  bool stream_ = false;
  bool close_after_ = false;
  bool routed_ = false;
  std::size_t header_bytes_ = 0;
  char buf_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// httplib's server with its connection handling replaced: a thread per
// connection (a fixed pool would leave the ninth open page waiting) up to a
// cap, a listening socket of our own, and a shutdown that cannot hang on a
// page.
class HttpServer final : public HookedServer {
 public:
  // Connections past max_connections are answered 503 and closed at once;
  // the open ones are not touched.
  explicit HttpServer(std::size_t max_connections = kMaxConnections);
  ~HttpServer() override;

  // Serves on a socket from net::Listen, on a thread of its own.
  void Serve(net::Socket listener);
  // Stops taking connections and ends idle ones; requests under way go on.
  void Drain();
  // Waits up to limit for every connection to end; false when some did not.
  bool WaitFor(std::chrono::milliseconds limit);
  // Makes every transfer fail, then waits for all threads.
  void Abort();

  static constexpr std::size_t kMaxConnections = 512;

 private:
  bool ServeConnection(::socket_t sock) override;
  // Answers a connection past the cap and closes it.
  static void Refuse(net::Socket s);
  // Before a close that leaves bytes of the peer's unread.
  void Linger(net::Socket s) const;
  class Tasks;

  Conn::Flags flags_;
  base::TaskGroup listener_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool serving_ = false;
};

}  // namespace station
