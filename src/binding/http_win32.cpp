// WinHTTP backend. One asynchronous WinHTTP session per client keeps idle
// connections for reuse. Each request drives WinHTTP's asynchronous calls
// one at a time and waits for their completion, the time limit or the end
// of the context, whichever comes first; an abandoned request is closed and
// its state lives on until WinHTTP reports the handle closed.
#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/quote.h"
#include "base/wide_win32.h"
#include "binding/http.h"

namespace binding {
namespace {

// Gives readable text for an error code. Codes 12000 to 12999 are WinHTTP's own and have their
// texts in winhttp.dll, so the lookup goes to that module; other codes go to base::WinErrorText. A
// code without a text still yields its number, as in "WinHTTP error 12999".
std::string WinHttpErrorText(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "the operation timed out";
  if (code >= 12000 && code < 13000) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, hence the LocalFree below. IGNORE_INSERTS keeps placeholders in a message from
    // reading arguments that are not passed.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = base::Narrow(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    return text.empty() ? "WinHTTP error " + std::to_string(code) : text;
  }
  return base::WinErrorText(code);
}

// Closes its WinHTTP handle at the end of the scope; null is allowed. The request handle is not
// held this way: Do closes it by hand.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// What one request shares with WinHTTP's callback. The callback holds it
// (through `self`) until the request handle reports that it is closing.
struct Exchange {
  // Guards step_done, ended, error, bytes and the release of self, which WinHTTP's threads, the
  // cancelling thread and the requesting thread touch.
  std::mutex mu;
  std::condition_variable cv;
  bool step_done = false;
  bool ended = false;  // the context ended
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  std::string body;  // the request body, kept while WinHTTP may send it
  // Part of the exchange and not a local of Do, because an abandoned read may still write here
  // after Do has returned.
  char buf[16384];
  // A deliberate cycle that keeps the exchange alive. It is broken when the handle closes, or by
  // hand if the callback could not be set.
  std::shared_ptr<Exchange> self;

  void Finish(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      step_done = true;
      error = err;
      bytes = n;
    }
    cv.notify_all();
  }
};

// Runs on WinHTTP's threads and turns each completion into Finish, which wakes the step waiting in
// Do. The context is a raw pointer; it stays valid because self is let go only at HANDLE_CLOSING,
// the last notification for a handle.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_len) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (x == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->Finish(ERROR_SUCCESS, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For a finished read info_len is the number of bytes placed in the buffer; zero means the
      // end of the body.
      x->Finish(ERROR_SUCCESS, info_len);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      x->Finish(r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // Declared outside the locked block so that the mutex is unlocked before the last reference
      // can destroy the exchange that contains it.
      std::shared_ptr<Exchange> last;
      {
        std::lock_guard lock(x->mu);
        last = std::move(x->self);
      }
      break;  // `last` lets go of the exchange here
    }
    default:
      break;
  }
}

// Splits a raw header block into names and values, dropping blanks before a value. "HTTP/1.1 200
// OK\r\nETag: a\r\n\r\n" yields just ETag with "a": the status line is skipped by position and the
// closing empty line has no colon.
std::vector<HttpHeader> ParseRawHeaders(const std::string& raw) {
  std::vector<HttpHeader> out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < raw.size()) {
    std::size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos) end = raw.size();
    std::string_view line(raw.data() + pos, end - pos);
    pos = end + 2;
    if (first) {  // the status line
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(base::Duration timeout)
      : timeout_(timeout),
        session_(WinHttpOpen(L"pellion-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)) {}

  // Sends one request and collects the answer, step by step. An HTTP status such as 404 or 500 is
  // a normal result; errors mean that no complete answer came.
  base::Expected<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(cause.Wrapf("{} {}", req.method, base::Quote(req.url)).With(ErrNoAnswer));
    };
    auto fail_code = [&](DWORD code) { return fail(base::Error::Msg(WinHttpErrorText(code))); };
    if (auto err = ctx.Err()) return fail(*err);
    if (auto st = CheckHeaders(req); !st) return fail(st.error());
    if (session_.h == nullptr) return fail_code(GetLastError());

    // One deadline covers all the steps together, not each step anew. The earlier limit wins: a 30
    // s timeout under a context with 5 s left gives 5 s.
    auto deadline = base::Context::Clock::now() + timeout_;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

    std::wstring url = base::Widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail_code(GetLastError());
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    Handle connect(WinHttpConnect(session_.h, host.c_str(), parts.nPort, 0));
    if (connect.h == nullptr) return fail_code(GetLastError());
    std::wstring method = base::Widen(req.method);
    HINTERNET request = WinHttpOpenRequest(connect.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return fail_code(GetLastError());

    auto x = std::make_shared<Exchange>();
    x->body = req.body;
    x->self = x;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x.get());
    // Set before the callback is installed, so that a closing notification finds the exchange even
    // if the send never starts.
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    if (WinHttpSetStatusCallback(request, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD code = GetLastError();
      // Without a callback no closing notification will arrive to break the cycle, and the
      // exchange would leak.
      x->self.reset();
      WinHttpCloseHandle(request);
      return fail_code(code);
    }
    // A 3xx answer goes back to the caller as it is, with its Location header.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof(no_redirects));

    // Holds x by value, so a late call still finds a live exchange. The flag is set under the lock
    // so that a step about to wait cannot miss the wake-up.
    auto wake = ctx.OnDone([x] {
      {
        std::lock_guard lock(x->mu);
        x->ended = true;
      }
      x->cv.notify_all();
    });
    // Starts one asynchronous step and waits for its completion. False when
    // the step failed, the time limit passed or the context ended.
    DWORD failed = ERROR_SUCCESS;
    auto step = [&](auto&& start) {
      {
        std::lock_guard lock(x->mu);
        // Cleared before the start, as the completion may come on another thread before start()
        // returns. Clearing it afterwards could erase that completion and leave the step waiting
        // until the deadline.
        x->step_done = false;
      }
      if (!start()) {
        failed = GetLastError();
        return false;
      }
      std::unique_lock lock(x->mu);
      if (!x->cv.wait_until(lock, deadline, [&] { return x->step_done || x->ended; })) {
        failed = ERROR_WINHTTP_TIMEOUT;
        return false;
      }
      if (!x->step_done) return false;  // the context ended
      failed = x->error;
      return failed == ERROR_SUCCESS;
    };

    std::wstring headers;
    for (const auto& h : req.headers) headers += base::Widen(h.name + ": " + h.value + "\r\n");
    HttpResponse resp;
    bool ok = step([&] {
      // Points at the exchange's copy, not at req.body, because WinHTTP may read the data after
      // the call returns. The length is passed twice: as the data given here and as the total to
      // send.
      void* body = x->body.empty() ? WINHTTP_NO_REQUEST_DATA : x->body.data();
      DWORD len = static_cast<DWORD>(x->body.size());
      return WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : static_cast<DWORD>(-1L), body, len, len, context) != FALSE;
    });
    ok = ok && step([&] { return WinHttpReceiveResponse(request, nullptr) != FALSE; });
    // Decides later whether a failure counts as an answer cut short or as no answer.
    const bool head = ok;  // the status line and headers came
    if (ok) {
      DWORD status = 0;
      DWORD size = sizeof(status);
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
      resp.status = static_cast<int>(status);
      size = 0;
      // Asks for the size first: without a buffer the call fails but stores the needed size in
      // bytes. The second call fills the buffer and sets size to the length without the
      // terminator, so 200 bytes become 100 characters.
      WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
      if (size > 0) {
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &size, WINHTTP_NO_HEADER_INDEX)) {
          raw.resize(size / sizeof(wchar_t));
          resp.headers = ParseRawHeaders(base::Narrow(raw));
        }
      }
      for (;;) {
        // Each pass reads up to 16384 bytes. With a max_body of 10000, a first read of 16384 is
        // trimmed to 10000 and ends the loop with ok still true.
        ok = step([&] { return WinHttpReadData(request, x->buf, sizeof x->buf, nullptr) != FALSE; });
        if (!ok) break;
        std::lock_guard lock(x->mu);
        if (x->bytes == 0) break;
        resp.body.append(x->buf, x->bytes);
        if (req.max_body != 0 && resp.body.size() >= req.max_body) {
          resp.body.resize(req.max_body);  // the rest is not read
          break;
        }
      }
    }
    wake.Release();
    WinHttpCloseHandle(request);  // the callback lets go of the exchange once it closes

    // Checked before the outcome, so a context that has ended makes even a completed request fail.
    if (auto err = ctx.Err()) return fail(*err);
    if (!ok) {
      auto err = fail_code(failed == ERROR_SUCCESS ? ERROR_WINHTTP_INTERNAL_ERROR : failed);
      if (head) return base::Fail(err.error().With(ErrAnswerCut));
      if (failed == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) return base::Fail(err.error().With(ErrNotHTTP));
      return err;
    }
    // A body shorter than its Content-Length broke off part way, whatever
    // the transport made of the closed connection (wine's reports none).
    // Answers that never carry a body (HEAD, 1xx, 204, 304) may still name
    // the length the body would have had.
    const bool bodiless = req.method == "HEAD" || resp.status < 200 || resp.status == 204 || resp.status == 304;
    // Skipped when the body reached max_body, since it was then cut on purpose. Otherwise 60 bytes
    // under a Content-Length of 100 fail with "60 of 100 bytes".
    if (auto length = resp.Header("Content-Length");
        length && !bodiless && (req.max_body == 0 || resp.body.size() < req.max_body)) {
      std::uint64_t want = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), want);
      // The value counts only if all of it is a number that fits; "12x" or an overflowing value is
      // ignored.
      if (ec == std::errc() && end == length->data() + length->size() && resp.body.size() < want) {
        return base::Fail(base::Error(ErrAnswerCut, fmt::format("{} of {} bytes", resp.body.size(), want)));
      }
    }
    return resp;
  }

 private:
  base::Duration timeout_;
  Handle session_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(base::Duration timeout) {
  // Zero or a negative timeout would put the deadline in the past before the first step.
  if (timeout < base::Duration(1)) timeout = kDefaultTimeout;
  return std::make_shared<WinHttpClient>(timeout);
}

}  // namespace binding
