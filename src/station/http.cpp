#include "station/http.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace station {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a blocked transfer waits before it looks at the shutdown flags.
constexpr int kSliceMs = 50;
// A request header larger than this is refused.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxRequestsPerConnection = 1000;
constexpr int kKeepAliveSeconds = 2;
constexpr milliseconds kHeaderLimit{5000};
// How long, and for how many bytes, a connection that ends with part of a
// request unread waits for the peer to take its reply.
constexpr milliseconds kLinger{1000};
constexpr std::size_t kLingerBytes = 256 * 1024;

thread_local Conn* current_conn = nullptr;
// Set while the listening thread runs a connection that is past the cap.
thread_local bool refusing = false;

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 43\r\n"
    "Connection: close\r\n\r\nthe station has too many connections open\r\n";

}  // namespace

Conn::Conn(net::Socket sock, const Flags& flags, milliseconds header_limit)
    : sock_(sock), flags_(flags), header_limit_(header_limit) {}

Conn* Conn::Current() { return current_conn; }

bool Conn::Fill() {
  for (;;) {
    if (flags_.aborting) return false;
    int slice = kSliceMs;
    if (timed_) {
      auto left = std::chrono::duration_cast<milliseconds>(read_deadline_ - steady_clock::now()).count();
      if (left <= 0) return false;
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    auto w = net::WaitReadable(sock_, slice);
    if (w == net::Wait::Error) return false;
    if (w == net::Wait::Timeout) continue;
    auto n = net::Recv(sock_, buf_, sizeof(buf_));
    if (n == net::kAgain) continue;
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

ssize_t Conn::read(char* ptr, size_t size) {
  if (begin_ == end_ && !Fill()) return flags_.aborting ? -1 : 0;
  std::size_t n = std::min(size, end_ - begin_);
  if (timed_) {
    header_bytes_ += n;
    if (header_bytes_ > kMaxHeaderBytes) return -1;
  }
  std::memcpy(ptr, buf_ + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Conn::write(const char* ptr, size_t size) {
  for (;;) {
    if (flags_.aborting || (stream_ && flags_.draining)) return -1;
    auto w = net::WaitWritable(sock_, kSliceMs);
    if (w == net::Wait::Error) return -1;
    if (w == net::Wait::Timeout) continue;
    auto n = net::Send(sock_, ptr, size);
    if (n == net::kAgain) continue;
    if (n < 0) return -1;
    return static_cast<ssize_t>(n);
  }
}

bool Conn::is_readable() const { return begin_ != end_ || net::WaitReadable(sock_, 0) == net::Wait::Ready; }

bool Conn::is_writable() const { return !flags_.aborting && net::WaitWritable(sock_, 0) == net::Wait::Ready; }

void Conn::get_remote_ip_and_port(std::string& ip, int& port) const {
  auto e = net::PeerEndpoint(sock_);
  ip = e.ip;
  port = e.port;
}

void Conn::get_local_ip_and_port(std::string& ip, int& port) const {
  auto e = net::LocalEndpoint(sock_);
  ip = e.ip;
  port = e.port;
}

::socket_t Conn::socket() const { return static_cast<::socket_t>(sock_); }

bool Conn::AwaitRequest(milliseconds keep_alive) {
  auto until = steady_clock::now() + keep_alive;
  while (begin_ == end_) {
    if (flags_.draining || flags_.aborting || steady_clock::now() >= until) return false;
    auto w = net::WaitReadable(sock_, kSliceMs);
    if (w == net::Wait::Error) return false;
    if (w == net::Wait::Timeout) continue;
    auto n = net::Recv(sock_, buf_, sizeof(buf_));
    if (n == net::kAgain) continue;
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  timed_ = true;
  routed_ = false;
  header_bytes_ = 0;
  read_deadline_ = steady_clock::now() + header_limit_;
  return true;
}

void Conn::HeaderRead() { timed_ = false; }

bool Conn::PeerGone() const { return begin_ == end_ && net::PeerClosed(sock_); }

// Starts a task for every connection, up to a cap, and joins them all at
// shutdown. A connection past the cap is refused on the calling thread.
class HttpServer::Tasks final : public httplib::TaskQueue {
 public:
  explicit Tasks(std::size_t cap) : cap_(cap) {}
  ~Tasks() override { shutdown(); }

  // Called from the listening thread only.
  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (running_.load() >= cap_) {
      refusing = true;
      (*task)();
      refusing = false;
      return;
    }
    ++running_;
    try {
      if (tasks_.Go([this, task](const base::Context&) {
            (*task)();
            --running_;
          })) {
        return;
      }
    } catch (const std::system_error&) {
    }
    --running_;
    // No thread to be had: serve this one connection here rather than leak
    // its socket.
    (*task)();
  }

  void shutdown() override { tasks_.Join(); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> running_{0};
  base::TaskGroup tasks_;
};

HttpServer::HttpServer(std::size_t max_connections) {
  new_task_queue = [max_connections] { return new Tasks(max_connections); };
  set_keep_alive_timeout(kKeepAliveSeconds);
  set_keep_alive_max_count(kMaxRequestsPerConnection);
}

HttpServer::~HttpServer() {
  Drain();
  Abort();
}

void HttpServer::Serve(net::Socket listener) {
  Adopt(static_cast<::socket_t>(listener));
  {
    std::lock_guard lock(done_mu_);
    serving_ = true;
  }
  listener_.Go([this](const base::Context&) {
    listen_after_bind();
    std::lock_guard lock(done_mu_);
    serving_ = false;
    done_cv_.notify_all();
  });
}

void HttpServer::Drain() {
  flags_.draining = true;
  auto sock = TakeListener();
  if (sock != INVALID_SOCKET) {
    net::ShutdownBoth(static_cast<net::Socket>(sock));
    net::Close(static_cast<net::Socket>(sock));
  }
}

bool HttpServer::WaitFor(milliseconds limit) {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_for(lock, limit, [&] { return !serving_; });
}

void HttpServer::Abort() {
  flags_.aborting = true;
  listener_.Join();
}

void HttpServer::Refuse(net::Socket s) {
  // One small reply into an empty send buffer: it never waits.
  (void)net::Send(s, kBusyReply.data(), kBusyReply.size());
  net::ShutdownBoth(s);
  net::Close(s);
}

bool HttpServer::ServeConnection(::socket_t sock) {
  auto s = static_cast<net::Socket>(sock);
  net::Prepare(s);
  if (refusing) {
    Refuse(s);
    return false;
  }
  Conn conn(s, flags_, kHeaderLimit);
  current_conn = &conn;
  bool ok = true;
  bool unread = false;
  for (std::size_t left = kMaxRequestsPerConnection;
       left > 0 && conn.AwaitRequest(std::chrono::seconds(kKeepAliveSeconds)); --left) {
    bool closed = false;
    ok = AnswerOne(conn, left == 1, closed);
    // Only a request that the station's routes answered may be followed by
    // another on the same connection: the library's own answers leave what
    // followed the header unread.
    unread = conn.ClosingAfter() || !conn.WasRouted();
    if (!ok || closed || unread) break;
  }
  current_conn = nullptr;
  if (unread) Linger(s);
  net::ShutdownBoth(s);
  net::Close(s);
  return ok;
}

void HttpServer::Linger(net::Socket s) const {
  // Closing a socket with unread bytes resets the connection, and the reset
  // can destroy the reply before the page reads it: end the sending side
  // first and read what is left for a short while.
  net::ShutdownSend(s);
  char scratch[4096];
  std::size_t taken = 0;
  auto until = steady_clock::now() + kLinger;
  while (taken < kLingerBytes && !flags_.aborting && steady_clock::now() < until) {
    auto w = net::WaitReadable(s, kSliceMs);
    if (w == net::Wait::Error) return;
    if (w == net::Wait::Timeout) continue;
    auto n = net::Recv(s, scratch, sizeof(scratch));
    if (n == net::kAgain) continue;
    if (n <= 0) return;
    taken += static_cast<std::size_t>(n);
  }
}

}  // namespace station
