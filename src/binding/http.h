// The one way this program talks HTTP to the cloud: a small client interface
// with a libcurl backend on Linux and a WinHTTP backend on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace binding {

// The request got no answer: refused, name not resolved, timed out, broken
// off, cancelled. A request that was cancelled through its context also
// carries base::ErrCanceled or base::ErrDeadlineExceeded.
inline const base::ErrorKind ErrNoAnswer{"http: no answer"};
// The status line came but the answer broke off before its end (the
// connection closed or failed part way through the body). Such an error is
// of kind ErrNoAnswer as well.
inline const base::ErrorKind ErrAnswerCut{"http: the answer broke off part way"};

// Something answered at the address, but not as a web server does (not
// HTTP, or no TLS at an https:// address). Such an error is of kind
// ErrNoAnswer as well.
inline const base::ErrorKind ErrNotHTTP{"http: the answer was not HTTP"};

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty (and always with POST)
  // The answer's body is cut at this many bytes and the rest is not read
  // (0: no limit).
  std::size_t max_body = 0;
};

// An answer, whatever its status.
struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  bool OK() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole answer. Any status is a value; an
  // error (kind ErrNoAnswer) means there was no complete answer. The request
  // ends at the client's time limit or when ctx ends, whichever comes first.
  // Safe to call from several threads at once.
  virtual base::Expected<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

// Refuses a request whose header names are not HTTP tokens or whose header
// values hold a control character other than a tab: a line break there
// would end the header and begin another. Both platform clients ask it
// before anything is sent.
base::Status CheckHeaders(const HttpRequest& req);

// The platform's client: idle connections are kept and reused; TLS
// certificates and host names are verified; redirects are not followed.
// A timeout below 1ns means kDefaultTimeout.
std::shared_ptr<HttpClient> NewHttpClient(base::Duration timeout = kDefaultTimeout);

}  // namespace binding
