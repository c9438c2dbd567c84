// The station server's HTTP routes: pages, assets, the event stream and the
// pages' actions.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/addr.h"
#include "station/body.h"
#include "station/server_impl.h"
#include "station/web.h"

namespace station {
namespace {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

constexpr std::size_t kMaxBody = 8192;
constexpr std::string_view kNonsense = "that request did not make sense to the station";
constexpr std::string_view kTakesJSON = "this endpoint takes JSON";

constexpr std::string_view kNoControllerMode =
    "This station cannot release or void from this screen. Use the console steps at the bottom of the tab.";
constexpr std::string_view kNoReaderMode =
    "This station has no NFC reader, so it cannot read a vial's chip. Nothing was changed. Use \"Release / void a "
    "vial\" on the Fill Station screen and scan the code printed on the vial's sticker.";
constexpr std::string_view kUnknownBatchReason =
    "That is not a reason this station knows. Pick one from the list and start the batch again.";
constexpr std::string_view kArmOnly =
    "The one-click release starts only from its own button on the Fill Station screen. Nothing was changed.";
constexpr std::string_view kFillInProgress =
    "A vial is part way through at this station. Finish it, or wait for it to time out, then try again.";
constexpr std::string_view kBusy =
    "This station is already busy with another job. Finish that one first, or end it on its own screen.";
constexpr std::string_view kNoControllerVial =
    "This station has no reader attached, so it cannot release or void a vial.";
constexpr std::string_view kNoControllerArm =
    "Nothing on this station is listening for a release, so nothing was changed. Use the console steps: run Release "
    "or void a vial.bat.";
constexpr std::string_view kStillReleasing =
    "This station is still releasing the vial that was just tapped. Wait for it to finish.";
constexpr std::string_view kNoControllerUnlink =
    "Nothing on this station is listening, so nothing was changed. Use the console steps: run Release or void a "
    "vial.bat.";
constexpr std::string_view kUnlinkGone =
    "That vial is no longer in this station's recent list, so nothing was changed. Use \"Release / void a vial\" on "
    "the Fill Station screen instead.";
constexpr std::string_view kNoControllerSettings = "This station cannot change its settings from here.";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

// A JSON reply: one object, keys in alphabetical order, then a line feed.
class Reply {
 public:
  Reply& Bool(std::string key, bool v) {
    kv_.emplace_back(std::move(key), v ? "true" : "false");
    return *this;
  }
  Reply& Str(std::string key, std::string_view v) {
    std::string enc;
    AppendJSONString(enc, v);
    kv_.emplace_back(std::move(key), std::move(enc));
    return *this;
  }
  void To(Response& res, int status) {
    std::sort(kv_.begin(), kv_.end());
    std::string body = "{";
    for (std::size_t i = 0; i < kv_.size(); ++i) {
      if (i > 0) body += ',';
      AppendJSONString(body, kv_[i].first);
      body += ':';
      body += kv_[i].second;
    }
    body += "}\n";
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
  }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

void Ok(Response& res) { Reply().Bool("ok", true).To(res, 200); }

void Refuse(Response& res, int status, std::string_view sentence) {
  Reply().Str("error", sentence).Bool("ok", false).To(res, status);
}

bool HasBody(const Request& req) {
  if (Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
  auto len = req.get_header_value("Content-Length");
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

// The connection cannot carry another request when this one's body is left
// unread: the rest of it would be taken for the next request.
void CloseAfter(const Request& req, Response& res) {
  if (!HasBody(req)) return;
  if (auto* c = Conn::Current()) c->CloseAfter();
  res.set_header("Connection", "close");
}

// Reads the first kMaxBody bytes of the body; whatever follows is left unread
// (the connection then closes after the reply). Nothing when the body could
// not be read.
std::optional<std::string> ReadBody(const Request& req, Response& res, const ContentReader& reader) {
  std::string body;
  if (!HasBody(req)) return body;
  bool cut = false;
  bool ok = reader([&](const char* data, std::size_t n) {
    std::size_t room = kMaxBody - body.size();
    if (n > room) {
      body.append(data, room);
      cut = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (!ok) {
    if (auto* c = Conn::Current()) c->CloseAfter();
    res.set_header("Connection", "close");
    if (!cut) return std::nullopt;
  }
  return body;
}

// Every answer may be shown only by the station's own pages: no other site
// may frame one (a framed page's clicks could be stolen), and a page runs
// only the station's own scripts, styles and images.
constexpr std::string_view kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

void PageHeaders(Response& res) {
  res.set_header("Content-Security-Policy", std::string(kContentPolicy));
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void ServeFile(Response& res, std::string_view name, std::string_view content_type) {
  PageHeaders(res);
  const web::File* f = web::Find(name);
  if (f == nullptr) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(f->data), std::string(content_type.empty() ? f->content_type : content_type));
}

bool IsPostRoute(const std::string& path) {
  static const std::string kPosts[] = {"/dismiss",        "/mode",   "/vial",     "/arm",
                                       "/cancel-pending", "/unlink", "/settings", "/alert-read"};
  return std::find(std::begin(kPosts), std::end(kPosts), path) != std::end(kPosts);
}

bool IsGetRoute(const std::string& path) {
  return path == "/" || path == "/mini" || path == "/events" || path.starts_with("/assets/");
}

}  // namespace

void Server::Impl::Routes() {
  HttpServer& h = *http;

  // Paths match exactly; an unknown path is 404 and a known one asked with
  // another method 405, before any body is read.
  h.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (auto* c = Conn::Current()) {
      c->HeaderRead();
      c->Routed();
    }
    // Reads too: a page on a name that resolves to this machine would
    // otherwise read the event stream as its own origin.
    if (auto why = CheckHost(AllowedHosts(CurrentAddr()), req.get_header_value("Host"))) {
      CloseAfter(req, res);
      PageHeaders(res);
      Refuse(res, 403, *why);
      return httplib::Server::HandlerResponse::Handled;
    }
    bool get = IsGetRoute(req.path);
    bool post = IsPostRoute(req.path);
    if (!get && !post) {
      CloseAfter(req, res);
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool allowed = get ? (req.method == "GET" || req.method == "HEAD") : req.method == "POST";
    if (!allowed) {
      CloseAfter(req, res);
      res.status = 405;
      res.set_header("Allow", get ? "GET, HEAD" : "POST");
      res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (get) CloseAfter(req, res);  // a GET's body is never read
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // A handler that failed may have left its body unread.
  h.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    if (auto* c = Conn::Current()) c->CloseAfter();
    res.set_header("Connection", "close");
    res.status = 500;
  });

  h.Get("/", [](const Request&, Response& res) { ServeFile(res, "index.html", "text/html; charset=utf-8"); });
  h.Get("/mini", [](const Request&, Response& res) { ServeFile(res, "mini.html", "text/html; charset=utf-8"); });
  h.Get(R"(/assets/(.+))",
        [](const Request& req, Response& res) { ServeFile(res, fmt::format("assets/{}", req.matches[1].str()), ""); });

  h.Get("/events", [this](const Request& req, Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Connection", "keep-alive");
    res.set_header("X-Accel-Buffering", "no");
    if (req.method == "HEAD") {
      res.set_header("Content-Type", "text/event-stream");
      return;
    }
    if (auto* c = Conn::Current()) c->EndWithDrain();
    res.set_chunked_content_provider("text/event-stream",
                                     [this](std::size_t, httplib::DataSink& sink) { return Stream(sink); });
  });

  // Every action: the origin check, then (for routes with a body) the
  // content type and the body, then the handler.
  using Handler = std::function<void(const std::string& body, Response& res)>;
  auto post = [this, &h](const std::string& path, bool with_body, Handler fn) {
    h.Post(path, [this, with_body, fn = std::move(fn)](const Request& req, Response& res, const ContentReader& reader) {
      auto why = CheckOrigin(AllowedHosts(CurrentAddr()), req.get_header_value("Host"),
                             req.get_header_value("Sec-Fetch-Site"), req.get_header_value("Origin"));
      if (why) {
        CloseAfter(req, res);
        return Refuse(res, 403, *why);
      }
      if (!with_body) {
        CloseAfter(req, res);
        return fn("", res);
      }
      if (!Lower(req.get_header_value("Content-Type")).starts_with("application/json")) {
        CloseAfter(req, res);
        return Refuse(res, 415, kTakesJSON);
      }
      auto body = ReadBody(req, res, reader);
      if (!body) return Refuse(res, 400, kNonsense);
      fn(*body, res);
    });
  };

  post("/dismiss", false, [this](const std::string&, Response& res) {
    State s;
    s.state = FillState::Ready;
    Publish(std::move(s));
    res.status = 204;
  });

  post("/mode", true, [this](const std::string& body, Response& res) {
    auto req = DecodeModeRequest(body);
    if (!req) return Refuse(res, 400, kNonsense);
    // The mode is parsed here, once; a name that is no mode is refused
    // below, after the refusals that any mode other than "fill" meets.
    const auto mode = ParseMode(req->mode);
    const auto is = [&mode](station::WorkMode m) { return mode && *mode == m; };
    bool has_controller = static_cast<bool>(CurrentController());
    if (!is(WorkMode::Fill) && !has_controller) return Refuse(res, 503, kNoControllerMode);
    bool tap;
    bool known_reason = false;
    {
      std::lock_guard lock(mu);
      tap = settings.tap;
      for (const auto& r : status.reasons) known_reason = known_reason || r.code == req->reason;
    }
    if ((is(WorkMode::Release) || is(WorkMode::BatchVoid)) && !tap) return Refuse(res, 503, kNoReaderMode);
    // A batch runs under one reason from the list, and nothing would run one
    // without it; the one-click release needs its arming, which only its
    // button makes. Either is refused before the station leaves what it does.
    if (is(WorkMode::BatchVoid) && !known_reason) return Refuse(res, 400, kUnknownBatchReason);
    if (is(WorkMode::VoidTap)) return Refuse(res, 400, kArmOnly);
    if (!mode) return Refuse(res, 400, mode.error().message());
    if (auto st = RequestMode(*mode, req->reason); !st) {
      if (st.error().Is(ErrFillInProgress)) return Refuse(res, 409, kFillInProgress);
      if (st.error().Is(ErrBusy)) return Refuse(res, 409, kBusy);
      return Refuse(res, 500, st.error().message());
    }
    Reply().Str("mode", std::string(ModeName(arbiter.Mode()))).Bool("ok", true).To(res, 200);
  });

  post("/vial", true, [this](const std::string& body, Response& res) {
    auto action = DecodeAction(body);
    if (!action) return Refuse(res, 400, kNonsense);
    auto c = CurrentController();
    if (!c) return Refuse(res, 503, kNoControllerVial);
    arbiter.Touch();
    if (auto st = c->Vial(*action); !st) return Refuse(res, 409, st.error().message());
    Ok(res);
  });

  post("/arm", true, [this](const std::string& body, Response& res) {
    auto req = DecodeArmRequest(body);
    if (!req) return Refuse(res, 400, kNonsense);
    if (!req->armed) {
      Disarm(std::string(kDisarmCancelled));
      return Reply().Bool("armed", false).Bool("ok", true).To(res, 200);
    }
    if (!CurrentController()) return Refuse(res, 503, kNoControllerArm);
    if (auto st = Arm(); !st) {
      if (st.error().Is(ErrStillReleasing)) return Refuse(res, 409, kStillReleasing);
      if (st.error().Is(ErrFillInProgress)) return Refuse(res, 409, kFillInProgress);
      if (st.error().Is(ErrBusy)) return Refuse(res, 409, kBusy);
      return Refuse(res, 500, st.error().message());
    }
    Reply().Bool("armed", true).Bool("ok", true).To(res, 200);
  });

  post("/cancel-pending", false, [this](const std::string&, Response& res) {
    bool cancelled = CancelPending();
    Reply().Bool("cancelled", cancelled).Bool("ok", true).To(res, 200);
  });

  post("/unlink", true, [this](const std::string& body, Response& res) {
    auto req = DecodeUnlinkRequest(body);
    if (!req) return Refuse(res, 400, kNonsense);
    auto c = CurrentController();
    if (!c) return Refuse(res, 503, kNoControllerUnlink);
    std::optional<std::string> serial;
    std::uint64_t outcomes = 0;
    {
      std::lock_guard lock(mu);
      serial = lists.LinkSerial(req->id);
      outcomes = lists.Outcomes(req->id).value_or(0);
    }
    if (!serial) return Refuse(res, 404, kUnlinkGone);
    if (auto st = c->Unlink(*serial); !st) return Refuse(res, 409, st.error().message());
    // The unlink runs on a task of its own and may already have reported its
    // outcome; mark the row "unlinking" only if no outcome has come in since
    // it was looked up, so a reported outcome is never covered up.
    std::optional<Links> links;
    {
      std::lock_guard lock(mu);
      if (lists.LinkSerial(req->id) == serial && lists.Outcomes(req->id) == outcomes &&
          lists.SetLinkState(req->id, LinkState::Unlinking, "", NowStamp())) {
        links = Links{lists.links(), NowStamp()};
      }
    }
    if (links) Send(*links);
    Ok(res);
  });

  post("/settings", true, [this](const std::string& body, Response& res) {
    auto change = DecodeSettingsChange(body);
    if (!change) return Refuse(res, 400, kNonsense);
    auto c = CurrentController();
    if (!c) return Refuse(res, 503, kNoControllerSettings);
    if (auto st = c->Configure(*change); !st) return Refuse(res, 409, st.error().message());
    Ok(res);
  });

  // "I have read this" on an alert: it leaves every page, and the file.
  post("/alert-read", true, [this](const std::string& body, Response& res) {
    auto req = DecodeAlertRead(body);
    if (!req) return Refuse(res, 400, kNonsense);
    if (!ReadAlert(req->id)) return Refuse(res, 404, "That warning was read already.");
    Ok(res);
  });
}

bool Server::Impl::Stream(httplib::DataSink& sink) {
  using Clock = std::chrono::steady_clock;
  Conn* conn = Conn::Current();
  RefreshDayCount();
  auto q = bus.Subscribe([this] { return Snapshot(); });
  struct Leave {
    Bus& bus;
    std::shared_ptr<FrameQueue>& q;
    ~Leave() { bus.Unsubscribe(q); }
  } leave{bus, q};

  static constexpr std::string_view kRetry = "retry: 2000\n\n";
  static constexpr std::string_view kPing = ": ping\n\n";
  if (!sink.write(kRetry.data(), kRetry.size())) return false;
  auto ping_at = Clock::now() + ping_every;
  for (;;) {
    // Wakes at least once a second to notice a page that went away quietly.
    auto wake = std::min(ping_at, Clock::now() + std::chrono::seconds(1));
    auto frame = q->ReceiveUntil(done, wake);
    // Closing ends the stream by closing the connection: the page's event
    // source sees the end either way and tries again later.
    if (done.Done()) return false;
    if (frame) {
      if (!sink.write((*frame)->data(), (*frame)->size())) return false;
      continue;
    }
    if (Clock::now() >= ping_at) {
      if (!sink.write(kPing.data(), kPing.size())) return false;
      ping_at = Clock::now() + ping_every;
      continue;
    }
    if (conn != nullptr && conn->PeerGone()) return false;
  }
}

}  // namespace station
