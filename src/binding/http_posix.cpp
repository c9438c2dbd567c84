// libcurl backend. Each session pairs an easy handle with a multi handle of
// its own: the multi handle keeps the session's connections alive between
// requests, and its wake-up call lets a cancelled context end a request at
// once instead of at the next progress tick.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/quote.h"
#include "binding/http.h"

namespace binding {
namespace {

constexpr std::size_t kMaxIdleSessions = 4;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Session {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Where the body goes, and where it is cut.
struct BodySink {
  HttpResponse* resp;
  std::size_t max;  // 0: no limit
  bool cut = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  if (sink->max != 0 && sink->resp->body.size() + len >= sink->max) {
    sink->resp->body.append(data, sink->max - sink->resp->body.size());
    sink->cut = true;
    return 0;  // ends the transfer: the rest is not read
  }
  sink->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response begins (after an interim one)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    resp->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

// Something answered, but not as a web server does: a reply that is not
// HTTP (curl reads it as HTTP/0.9, which it does not allow), or a server
// that does not speak TLS at an https:// address.
bool NotHTTP(CURLcode result, std::string_view why) {
  if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_WEIRD_SERVER_REPLY) return true;
  return result == CURLE_SSL_CONNECT_ERROR && (why.find("wrong version number") != std::string_view::npos ||
                                               why.find("packet length too long") != std::string_view::npos);
}

bool HasHeader(const HttpRequest& req, std::string_view name) {
  HttpResponse probe;
  probe.headers = req.headers;
  return probe.Header(name).has_value();
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(base::Duration timeout) : timeout_(timeout) { GlobalInit(); }

  base::Expected<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(cause.Wrapf("{} {}", req.method, base::Quote(req.url)).With(ErrNoAnswer));
    };
    if (auto err = ctx.Err()) return fail(*err);
    if (auto st = CheckHeaders(req); !st) return fail(st.error());

    auto deadline = base::Context::Clock::now() + timeout_;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Context::Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);

    std::unique_ptr<Session> s = Take();
    if (s->multi == nullptr || s->easy == nullptr) return fail(base::Error::Msg("curl: cannot create a handle"));
    CURL* e = s->easy;
    curl_easy_reset(e);

    HttpResponse resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    for (const auto& h : req.headers) headers.Add(h.name + ": " + h.value);
    headers.Add("Expect:");  // no 100-continue round trip before a body
    bool with_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (with_body && !HasHeader(req, "Content-Type")) headers.Add("Content-Type:");

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    BodySink sink{&resp, req.max_body};
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);
    if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode result = Perform(ctx, *s);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(s->multi, e);
    Give(std::move(s));

    if (auto err = ctx.Err()) return fail(*err);
    if (result == CURLE_WRITE_ERROR && sink.cut) result = CURLE_OK;
    if (result != CURLE_OK) {
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
      if (status != 0) return base::Fail(fail(base::Error::Msg(why)).error().With(ErrAnswerCut));
      if (NotHTTP(result, why)) return base::Fail(fail(base::Error::Msg(why)).error().With(ErrNotHTTP));
      return fail(base::Error::Msg(why));
    }
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  // Runs the transfer on the session's multi handle until it ends or ctx
  // does. Returns the transfer's result (CURLE_ABORTED_BY_CALLBACK when the
  // context ended first).
  static CURLcode Perform(const base::Context& ctx, Session& s) {
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLM* multi = s.multi;
    // The callback may still be running on the cancelling thread after its
    // registration is gone, so it reaches the handle only through a guard
    // that is cleared before this returns.
    struct Waker {
      std::mutex mu;
      CURLM* multi;
    };
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    auto wake = ctx.OnDone([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
    struct Disarm {
      std::shared_ptr<Waker> w;
      ~Disarm() {
        std::lock_guard lock(w->mu);
        w->multi = nullptr;
      }
    } disarm{waker};
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) break;
      if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.easy) return msg->data.result;
    }
    return CURLE_FAILED_INIT;
  }

  std::unique_ptr<Session> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<Session>();
  }

  void Give(std::unique_ptr<Session> s) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(s));
  }

  base::Duration timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(base::Duration timeout) {
  if (timeout < base::Duration(1)) timeout = kDefaultTimeout;
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace binding
