// Plays the pages in tests: plain HTTP/1.1 over a loopback socket.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "station/net.h"

namespace station::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // keys lower-cased
  std::string body;
};

// One request on a connection of its own. A Host header naming the server is
// added unless headers carry one; "-" as a header value leaves that header
// out altogether.
base::Expected<HttpReply> Do(int port, const std::string& method, const std::string& path, const Headers& headers = {},
                             const std::string& body = "");
// Sends raw bytes on a connection of its own (then ends the sending side
// when end_send), and returns every byte the server sent until it closed the
// connection, or an error when it was still open after the wait.
base::Expected<std::string> Exchange(int port, const std::string& bytes, bool end_send,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10));
// A POST as the station's own page sends it: JSON with the right Origin.
base::Expected<HttpReply> PostJSON(int port, const std::string& path, const std::string& body);

// An open event stream.
class Page {
 public:
  // recv_buffer > 0 shrinks the socket's receive buffer (a page that stops
  // reading then fills up quickly). host: the Host header, the server's own
  // address when empty. The head is read whatever its status.
  static base::Expected<Page> Open(int port, int recv_buffer = 0, const std::string& host = "");
  Page(Page&& other) noexcept;
  Page& operator=(Page&&) = delete;
  ~Page();

  // The data of the next event, or nothing when none came in time or the
  // stream ended.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server ends the stream; false on timeout.
  bool AwaitEnd(std::chrono::milliseconds timeout);
  // Comment lines and fields seen so far that were not events ("retry:
  // 2000", ": ping").
  const std::vector<std::string>& others() const { return others_; }
  const HttpReply& head() const { return head_; }
  // Reads whatever has arrived, without waiting.
  void Drain();
  void Close();

 private:
  explicit Page(net::Socket s) : sock_(s) {}
  // Moves arrived bytes into text_; false when the stream ended or failed.
  bool Pump(std::chrono::milliseconds timeout);
  bool Dechunk();

  net::Socket sock_;
  std::string raw_;
  std::string text_;
  bool ended_ = false;
  HttpReply head_;
  std::vector<std::string> others_;
};

}  // namespace station::testing
