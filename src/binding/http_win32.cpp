// WinHTTP backend. One WinHTTP session per client keeps idle connections for
// reuse. Requests run in synchronous mode; the total time limit and the
// context's end abort a request by closing its handle from the timer thread
// or the cancelling thread, which makes the blocked call return an error.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "base/quote.h"
#include "base/timer.h"
#include "base/wide_win32.h"
#include "binding/http.h"

namespace binding {
namespace {

std::string WinHttpErrorText(DWORD code) {
  if (code >= 12000 && code < 13000) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = base::Narrow(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    if (code == ERROR_WINHTTP_TIMEOUT && text.empty()) text = "the operation timed out";
    return text.empty() ? "WinHTTP error " + std::to_string(code) : text;
  }
  return base::WinErrorText(code);
}

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// The request handle, closed exactly once: by the request when it is done,
// or earlier by an abort (time limit or cancelled context).
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() { Close(); }
  HINTERNET get() const { return h_; }
  void Abort() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    aborted_ = true;
    closed_ = true;
    WinHttpCloseHandle(h_);
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    WinHttpCloseHandle(h_);
  }
  bool Aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }

 private:
  HINTERNET h_;
  std::mutex mu_;
  bool closed_ = false;
  bool aborted_ = false;
};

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
                             WINHTTP_NO_PROXY_BYPASS, 0)) {}

  base::Expected<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(cause.Wrapf("{} {}", req.method, base::Quote(req.url)).With(ErrNoAnswer));
    };
    auto fail_code = [&](DWORD code) { return fail(base::Error::Msg(WinHttpErrorText(code))); };
    if (auto err = ctx.Err()) return fail(*err);
    if (session_.h == nullptr) return fail_code(GetLastError());

    auto deadline = base::Context::Clock::now() + timeout_;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Context::Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);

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
    HINTERNET raw = WinHttpOpenRequest(connect.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (raw == nullptr) return fail_code(GetLastError());
    // Shared with the abort callbacks, which may still run on another thread
    // after their registrations are gone; once closed, Abort does nothing.
    auto request = std::make_shared<RequestHandle>(raw);

    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof(no_redirects));
    int ms = static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
    WinHttpSetTimeouts(raw, ms, ms, ms, ms);

    std::wstring headers;
    for (const auto& h : req.headers) headers += base::Widen(h.name + ": " + h.value + "\r\n");

    auto abort_on_done = ctx.OnDone([request] { request->Abort(); });
    base::Timer time_limit(left, [request] { request->Abort(); });

    HttpResponse resp;
    DWORD code = ERROR_SUCCESS;
    void* body = req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data());
    DWORD body_len = static_cast<DWORD>(req.body.size());
    if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), body, body_len, body_len, 0) ||
        !WinHttpReceiveResponse(raw, nullptr)) {
      code = GetLastError();
    }
    if (code == ERROR_SUCCESS) {
      DWORD status = 0;
      DWORD size = sizeof(status);
      if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        code = GetLastError();
      }
      resp.status = static_cast<int>(status);
    }
    if (code == ERROR_SUCCESS) {
      DWORD size = 0;
      WinHttpQueryHeaders(raw, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
      if (size > 0) {
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(raw, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                                WINHTTP_NO_HEADER_INDEX)) {
          buf.resize(size / sizeof(wchar_t));
          resp.headers = ParseRawHeaders(base::Narrow(buf));
        }
      }
      char chunk[16384];
      for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(raw, chunk, sizeof chunk, &got)) {
          code = GetLastError();
          break;
        }
        if (got == 0) break;
        resp.body.append(chunk, got);
      }
    }
    time_limit.Stop();
    abort_on_done.Release();
    bool aborted = request->Aborted();
    request->Close();

    if (auto err = ctx.Err()) return fail(*err);
    if (aborted) return fail_code(ERROR_WINHTTP_TIMEOUT);
    if (code != ERROR_SUCCESS) return fail_code(code);
    return resp;
  }

 private:
  base::Duration timeout_;
  Handle session_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(base::Duration timeout) {
  if (timeout < base::Duration(1)) timeout = kDefaultTimeout;
  return std::make_shared<WinHttpClient>(timeout);
}

}  // namespace binding
