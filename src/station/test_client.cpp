#include "station/test_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"

namespace station::testing {
namespace {

using Clock = std::chrono::steady_clock;

const IP& Loopback() {
  static const IP ip = *ParseIP("127.0.0.1");
  return ip;
}

bool SendAll(net::Socket s, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = net::Send(s, data.data() + off, data.size() - off);
    if (n == net::kAgain) {
      net::WaitWritable(s, 100);
      continue;
    }
    if (n <= 0) return false;
    // Send may take only part of the data, so off marks where the next round resumes.
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what arrives within the wait; false when the peer closed or failed.
bool ReadSome(net::Socket s, std::string& out, std::chrono::milliseconds wait) {
  auto w = net::WaitReadable(s, static_cast<int>(wait.count()));
  // A timeout is not an end: true lets the caller loop again and check its own deadline.
  if (w == net::Wait::Timeout) return true;
  if (w == net::Wait::Error) return false;
  char buf[16384];
  auto n = net::Recv(s, buf, sizeof(buf));
  if (n == net::kAgain) return true;
  // Zero means the peer closed in an orderly way and a negative value means failure; both end the
  // caller's loop.
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Splits "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" off the front of raw.
std::optional<HttpReply> TakeHead(std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  // Nothing is removed until the blank line has arrived, so a caller can append more bytes and try
  // again.
  if (end == std::string::npos) return std::nullopt;
  HttpReply r;
  std::string head = raw.substr(0, end);
  raw.erase(0, end + 4);
  std::size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  auto sp = status_line.find(' ');
  // atoi stops at the space after the number, so "HTTP/1.1 200 OK" gives 200. A line without a
  // space leaves status at 0.
  if (sp != std::string::npos) r.status = std::atoi(status_line.c_str() + sp + 1);
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    // pos is the line break before this header. With "HTTP/1.1 200 OK\r\nA: b", pos is 15 and next
    // is npos, so the line runs from 17 to the end: "A: b".
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header overwrites the earlier one, so the last value stays.
      r.headers[base::ToLowerASCII(line.substr(0, colon))] = value;
    }
    pos = next;
  }
  return r;
}

// Decodes complete chunks from raw into out; true once the last chunk came.
bool DecodeChunks(std::string& raw, std::string& out) {
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string::npos) return false;
    // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at the first character that
    // is not a hex digit, such as the ";" before a chunk extension.
    std::size_t size = std::stoul(raw.substr(0, eol), nullptr, 16);
    if (size == 0) {
      if (raw.size() < eol + 4) return false;
      raw.erase(0, eol + 4);
      return true;
    }
    // "5\r\nhello\r\n" has eol at 1 and needs 1 + 2 + 5 + 2 = 10 bytes. With fewer, raw stays
    // untouched and the same chunk is tried again after the next read.
    if (raw.size() < eol + 2 + size + 2) return false;
    out.append(raw, eol + 2, size);
    raw.erase(0, eol + 2 + size + 2);
  }
}

}  // namespace

base::Expected<std::string> Exchange(int port, const std::string& bytes, bool end_send,
                                     std::chrono::milliseconds wait) {
  auto s = net::Dial(Loopback(), port);
  if (!s) return base::Fail(s.error());
  std::string got;
  bool open = SendAll(*s, bytes);
  // Ends only the sending direction, so the reply can still be read.
  if (open && end_send) net::ShutdownSend(*s);
  auto until = Clock::now() + wait;
  while (open && Clock::now() < until) open = ReadSome(*s, got, std::chrono::milliseconds(50));
  net::Close(*s);
  // A close or a failure sets open to false, so true here means the deadline ran out.
  if (open) return base::Failf("the connection was still open after {} ms", wait.count());
  return got;
}

base::Expected<HttpReply> Do(int port, const std::string& method, const std::string& path, const Headers& headers,
                             const std::string& body) {
  auto s = net::Dial(Loopback(), port);
  if (!s) return std::unexpected(s.error());
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    // The flags are set even for a "-" value, so {"Host", "-"} also keeps the default Host from
    // being added below.
    has_host = has_host || base::ToLowerASCII(k) == "host";
    has_length =
        has_length || base::ToLowerASCII(k) == "content-length" || base::ToLowerASCII(k) == "transfer-encoding";
    if (v != "-") req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += fmt::format("Host: 127.0.0.1:{}\r\n", port);
  if (!has_length && !body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  // Asks the server to close after its reply; that close is what ends the read loop before its ten
  // seconds are up.
  req += "Connection: close\r\n\r\n" + body;
  std::string raw;
  bool sent = SendAll(*s, req);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until && ReadSome(*s, raw, std::chrono::milliseconds(100))) {
  }
  net::Close(*s);
  // A server may answer and close before it has read the whole request, so a failed send counts
  // only when nothing came back.
  if (!sent && raw.empty()) return base::Fail(base::Error::Msg("send failed"));
  auto head = TakeHead(raw);
  if (!head) return base::Fail(base::Error::Msg("no reply head: " + raw));
  if (base::ToLowerASCII(head->headers["transfer-encoding"]) == "chunked") {
    DecodeChunks(raw, head->body);
  } else {
    // Without chunking, everything after the head is the body; Content-Length is not compared with
    // it.
    head->body = raw;
  }
  return *head;
}

base::Expected<HttpReply> PostJSON(int port, const std::string& path, const std::string& body) {
  return Do(port, "POST", path,
            {{"Content-Type", "application/json"},
             {"Origin", fmt::format("http://127.0.0.1:{}", port)},
             {"Sec-Fetch-Site", "same-origin"}},
            body);
}

base::Expected<Page> Page::Open(int port, int recv_buffer, const std::string& host) {
  auto s = net::Dial(Loopback(), port, recv_buffer);
  if (!s) return std::unexpected(s.error());
  // p owns the socket from here on, so each early return below closes it through the destructor.
  Page p(*s);
  std::string h = host.empty() ? fmt::format("127.0.0.1:{}", port) : host;
  if (!SendAll(*s, fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\n\r\n", h))) {
    return base::Fail(base::Error::Msg("send failed"));
  }
  auto until = Clock::now() + std::chrono::seconds(10);
  std::optional<HttpReply> head;
  // Stream bytes that arrive together with the head stay in raw_ for the first Pump.
  while (!(head = TakeHead(p.raw_))) {
    if (Clock::now() > until || !ReadSome(*s, p.raw_, std::chrono::milliseconds(100))) {
      return base::Fail(base::Error::Msg("no event stream head"));
    }
  }
  p.head_ = *head;
  return p;
}

// Leaves kInvalid in the source, so its destructor does not close the socket that now belongs
// here.
Page::Page(Page&& other) noexcept
    : sock_(std::exchange(other.sock_, net::kInvalid)),
      raw_(std::move(other.raw_)),
      text_(std::move(other.text_)),
      ended_(other.ended_),
      head_(std::move(other.head_)),
      others_(std::move(other.others_)) {}

Page::~Page() { Close(); }

void Page::Close() {
  if (sock_ != net::kInvalid) net::Close(std::exchange(sock_, net::kInvalid));
}

bool Page::Dechunk() {
  if (DecodeChunks(raw_, text_)) ended_ = true;
  return !ended_;
}

bool Page::Pump(std::chrono::milliseconds timeout) {
  if (ended_ || sock_ == net::kInvalid) return false;
  if (!ReadSome(sock_, raw_, timeout)) {
    // Open may have left whole chunks in raw_ behind the head, so they are decoded before the
    // stream is marked as ended.
    Dechunk();
    ended_ = true;
    return false;
  }
  return Dechunk();
}

void Page::Drain() {
  while (!ended_ && sock_ != net::kInvalid && net::WaitReadable(sock_, 0) == net::Wait::Ready && Pump({})) {
  }
}

// Text already buffered is searched before the socket is read, so events received before the end
// can still be fetched after it. A block "event: station\ndata: X" returns "X"; other blocks go to
// others_.
std::optional<std::string> Page::Next(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto end = text_.find("\n\n");
    while (end != std::string::npos) {
      std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      const std::string kEvent = "event: station\ndata: ";
      if (block.starts_with(kEvent)) return block.substr(kEvent.size());
      others_.push_back(block);
      end = text_.find("\n\n");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Waits in slices of at most 100 ms. If the stream has just ended, the loop goes round again
    // only when the last read completed another block.
    if (!Pump(std::min(left, std::chrono::milliseconds(100))) && ended_) {
      if (text_.find("\n\n") == std::string::npos) return std::nullopt;
    }
  }
}

bool Page::AwaitEnd(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!ended_) {
    if (Clock::now() > until) return false;
    // Pumping keeps filling text_, so events that arrive during the wait remain available to Next.
    Pump(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace station::testing
