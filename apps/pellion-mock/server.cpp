/*
 * Serves the binding API over HTTP from a pool of claimable serials and a store of bindings. A
 * request first passes its route's method check, then on most API routes the forced-failure check,
 * and then the handler, which works on the pool or store, logs the outcome and replies.
 * Connections run in parallel, so handlers share the pool and store across threads. Listen has to
 * succeed before Serve, which blocks until Stop is called from elsewhere.
 */
#include "server.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/tasks.h"
#include "binding/reason.h"
#include "listen.h"
#include "mocklog.h"
#include "serialcode/serialcode.h"

namespace mock {
namespace {

using Json = nlohmann::ordered_json;

// Each connection gets a task of its own, so long-lived connections never
// starve new ones; finished tasks are joined as new ones start, and the rest
// when the server shuts down (their connections closed by then).
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    // The task's context is ignored, so a connection's task ends only when fn returns.
    tasks_.Go([fn = std::move(fn)](const base::Context&) { fn(); });
  }

  void shutdown() override { tasks_.Join(); }

 private:
  base::TaskGroup tasks_;
};

// Stands for "no pairing time" on the wire. Decode turns it into an empty paired_at, and Encode
// writes it for one.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A reason code of the service's contract for releases and voids.
bool KnownReason(std::string_view r) { return binding::ParseReason(r).has_value(); }

// By default dump throws on invalid UTF-8, which a client can send in a query or body. The replace
// handler puts in a replacement character instead, so the reply still goes out.
void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", "application/json");
}

// {"error": text}
void Error(httplib::Response& res, int status, std::string_view text) {
  Json j;
  j["error"] = text;
  Reply(res, status, j);
}

// The ordered JSON type keeps keys in the order they are added, and the tests compare the reply as
// text, so moving a line here changes the output.
Json Encode(const Record& r) {
  Json j;
  j["serial"] = r.serial;
  j["rx_number"] = r.rx_number;
  j["ndc"] = r.ndc;
  j["sig"] = r.sig;
  j["lang"] = r.lang;
  j["paired_at"] = r.paired_at ? base::FormatRFC3339Nano(*r.paired_at) : std::string(kZeroTime);
  j["station_id"] = r.station_id;
  j["agent_version"] = r.agent_version;
  return j;
}

// Decodes the first JSON value of the body into a record: unknown keys are
// ignored, absent or null keys stay empty, a key of the wrong type fails.
std::optional<Record> Decode(const std::string& body) {
  Json j;
  try {
    // Reading from a stream stops after the first value and leaves later text unread, where
    // Json::parse on the string would reject it.
    std::istringstream in(body);
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Record r;
  // A bare null gives an empty record and no decoding error. The bind route still refuses it, at
  // the latest for its empty rx_number.
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  // Each pair holds a pointer into r, so writing through the copied pair still fills the record.
  for (auto [key, field] : {std::pair{"serial", &r.serial}, std::pair{"rx_number", &r.rx_number},
                            std::pair{"ndc", &r.ndc}, std::pair{"sig", &r.sig}, std::pair{"lang", &r.lang},
                            std::pair{"station_id", &r.station_id}, std::pair{"agent_version", &r.agent_version}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = j.find("paired_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text != kZeroTime) {
      auto t = base::ParseRFC3339(text);
      if (!t) return std::nullopt;
      r.paired_at = *t;
    }
  }
  return r;
}

std::string_view TrimSpace(std::string_view s) { return serialcode::TrimSpace(s); }

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so an IPv6 host keeps its own: ":8477" gives an empty host and 8477,
// and "[::1]:80" gives "::1" and 80. Without a colon there is no port and the result is empty.
std::optional<HostPort> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  HostPort hp;
  hp.host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  // At most five digits and nothing else, so stoi cannot throw. That still admits 65536 to 99999,
  // which the range check after it refuses.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  hp.port = std::stoi(port);
  if (hp.port > 65535) return std::nullopt;
  return hp;
}

}  // namespace

// Turns the comma-separated flag into the claim pool, keeping order and repeats. A bad entry is
// logged and left out, so it does not keep the mock from starting. An empty string gives one empty
// entry and so an empty pool.
std::vector<std::string> BuildPool(const std::string& serials) {
  std::vector<std::string> pool;
  std::size_t pos = 0;
  for (;;) {
    auto comma = serials.find(',', pos);
    std::string entry = serials.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::string s = serialcode::Normalize(entry);
    if (!s.empty()) {
      if (auto st = serialcode::Validate(s); !st) {
        // Logs the entry as it was typed, in quotes, so stray spaces can be seen.
        Log("[reject] pool serial {}: {}", base::Quote(entry), st.error());
      } else {
        pool.push_back(std::move(s));
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return pool;
}

Server::Server(bool fail, std::vector<std::string> pool)
    : fail_(fail), pool_(std::move(pool)), http_(std::make_unique<httplib::Server>()) {
  // The server library takes ownership of the queue returned here and deletes it.
  http_->new_task_queue = [] { return new ThreadPerConnection(); };
  http_->set_read_timeout(5, 0);  // the time a client has to send its request
  // Idle connections are kept only briefly, so a stop never waits long.
  http_->set_keep_alive_timeout(1);
  // High enough that a busy client is not cut off after the library's much lower default number of
  // requests.
  http_->set_keep_alive_max_count(100000);
  http_->set_tcp_nodelay(true);
  http_->set_socket_options(ExclusiveListen);
  Routes();
}

// Here gate_ is set after Routes has already run. That works because the handlers reach it through
// this on each request and do not copy it.
Server::Server(Gate gate, std::vector<std::string> pool) : Server(false, std::move(pool)) { gate_ = std::move(gate); }

Server::~Server() { Stop(); }

// Only binds and listens, so a bad address or a taken port is reported before Serve blocks. An
// empty host, as in ":8477", means every interface.
base::Status Server::Listen(const std::string& addr) {
  auto hp = SplitAddr(addr);
  if (!hp) return base::Failf("listen tcp {}: address {}: missing or bad port", addr, addr);
  bool ok = false;
  int err = 0;
  if (hp->host.empty()) {
    // Every interface: IPv6 and IPv4 together where the system allows it.
    ok = http_->bind_to_port("::", hp->port);
    if (!ok) ok = http_->bind_to_port("0.0.0.0", hp->port);
  } else {
    ok = http_->bind_to_port(hp->host, hp->port);
  }
  if (!ok) {
    err = errno;
    // With errno at 0, strerror would describe a success, so a fixed text is used.
    return base::Failf("listen tcp {}: {}", addr, err != 0 ? std::strerror(err) : "cannot listen");
  }
  return {};
}

// Sets serving_ before reading stopping_, while Stop sets stopping_ before reading serving_. In
// that order, when the two overlap, at least one side notices the other; swapping either pair
// could leave the loop running after Stop returned.
void Server::Serve() {
  serving_ = true;
  if (!stopping_) http_->listen_after_bind();
  // Releases a Stop that is waiting for an accept loop which was skipped or has already ended.
  done_ = true;
}

void Server::Stop() {
  stopping_ = true;
  // Before Serve there is no loop to end. The flag set above makes a later Serve return at once.
  if (!serving_) return;
  // stop() does nothing until the accept loop runs.
  while (!done_ && !http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->stop();
}

void Server::Routes() {
  using Handler = std::function<void(const httplib::Request&, const std::string& body, httplib::Response&)>;
  // Every method reaches the route, which answers 405 for the wrong one.
  // Bodies are read here rather than by the server: a request without
  // Content-Length or chunked encoding has no body (the server would wait for
  // the connection to close instead).
  auto route = [this](const std::string& path, const std::string& method, Handler h) {
    // Shared between the two adapters below, so one handler serves all six registrations of a
    // path. An empty method accepts every method.
    auto checked = std::make_shared<Handler>(
        [method, h = std::move(h)](const httplib::Request& req, const std::string& body, httplib::Response& res) {
          if (!method.empty() && req.method != method) return Error(res, 405, "method not allowed");
          h(req, body, res);
        });
    auto plain = [checked](const httplib::Request& req, httplib::Response& res) { (*checked)(req, "", res); };
    auto reading = [checked](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
      std::string body;
      bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
      if (chunked || req.has_header("Content-Length")) {
        bool ok = reader([&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
        // The body broke off or timed out. The handler is not run, so half a request never changes
        // the store.
        if (!ok) return;
      }
      (*checked)(req, body, res);
    };
    http_->Get(path, plain);
    http_->Options(path, plain);
    http_->Post(path, reading);
    http_->Put(path, reading);
    http_->Patch(path, reading);
    http_->Delete(path, reading);
  };
  // With -fail, the API routes answer 500 once their method is right.
  auto failing = [this](const httplib::Request& req, httplib::Response& res) {
    int status = fail_ ? 500 : 0;
    // A gate, when set, replaces the -fail setting: it picks the status from the method, path and
    // normalized serial, and 0 lets the request through.
    if (gate_) status = gate_(req.method, req.path, serialcode::Normalize(req.get_param_value("serial")));
    if (status == 0) return false;
    Log("[fail] returning {} for {} {}", status, req.method, req.path);
    Error(res, status, "forced failure");
    return true;
  };

  route("/healthz", "", [](const httplib::Request&, const std::string&, httplib::Response& res) {
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
  });

  route("/api/heartbeat", "POST",
        [failing](const httplib::Request& req, const std::string& body, httplib::Response& res) {
          // When this returns true the 500 reply is already written, so the handler must leave
          // without touching it.
          if (failing(req, res)) return;
          Log("[heartbeat] {}", TrimSpace(body));
          res.status = 204;
        });

  route("/api/serials/claim", "POST",
        [this, failing](const httplib::Request& req, const std::string&, httplib::Response& res) {
          if (failing(req, res)) return;
          // Take returns the serial together with the number left, so the log line needs no second
          // look at the pool, which another claim could have changed by then.
          auto taken = pool_.Take();
          if (!taken) {
            Log("[claim] pool exhausted");
            return Error(res, 409, "no unclaimed serials");
          }
          Log("[claim] serial={} ({} left)", taken->first, taken->second);
          Json j;
          j["serial"] = taken->first;
          Reply(res, 200, j);
        });

  route("/api/bindings/lookup", "GET",
        [this, failing](const httplib::Request& req, const std::string&, httplib::Response& res) {
          if (failing(req, res)) return;
          std::string s = serialcode::Normalize(req.get_param_value("serial"));
          // The answer has three steps: bound gives the binding, known gives 200 with bound false,
          // and anything else gives 404. Binding comes first because a bound serial may also be
          // known to the pool.
          if (auto r = store_.Lookup(s)) {
            Log("[lookup] serial={} bound rx={}", s, r->rx_number);
            Json j;
            j["binding"] = Encode(*r);
            j["bound"] = true;
            j["ok"] = true;
            return Reply(res, 200, j);
          }
          // Both are asked because a bind does not require a pool serial, so the pool alone cannot
          // answer for each serial the store has handled.
          if (pool_.Known(s) || store_.Retired(s)) {
            Log("[lookup] serial={} known but not bound", s);
            Json j;
            j["bound"] = false;
            j["ok"] = true;
            return Reply(res, 200, j);
          }
          Log("[lookup] serial={} unknown", s);
          Error(res, 404, "unknown_serial");
        });

  // Three methods share this path, so the route takes any method and the handler sorts them out
  // itself.
  route("/api/bindings", "",
        [this, failing](const httplib::Request& req, const std::string& body, httplib::Response& res) {
          if (req.method == "GET") {
            Json list = Json::array();
            // Returns without asking failing, so the list stays readable under -fail and shows
            // what was really stored.
            for (const auto& r : store_.List()) list.push_back(Encode(r));
            return Reply(res, 200, list);
          }
          if (req.method == "POST") {
            if (failing(req, res)) return;
            auto r = Decode(body);
            if (!r) return Error(res, 400, "invalid json");
            if (auto st = serialcode::Validate(r->serial); !st) {
              Log("[reject] serial={}: {}", base::Quote(r->serial), st.error());
              return Error(res, 400, "invalid serial: " + st.error().message());
            }
            if (r->rx_number.empty() || r->ndc.empty()) return Error(res, 400, "rx_number and ndc are required");
            // Add both checks and inserts. A separate lookup before it would let two clients bind
            // the same serial at once; this way one gets 201 and the other 409.
            if (!store_.Add(*r)) {
              Log("[dupe] serial={} already bound", r->serial);
              Json j;
              j["error"] = "serial already bound";
              j["serial"] = r->serial;
              return Reply(res, 409, j);
            }
            Log("[bind] serial={} rx={} ndc={} station={}", r->serial, r->rx_number, r->ndc, r->station_id);
            Json j;
            j["serial"] = r->serial;
            j["status"] = "created";
            return Reply(res, 201, j);
          }
          if (req.method == "DELETE") {
            if (failing(req, res)) return;
            // Normalized but not validated, so a malformed serial ends as 404 "not_bound" and not
            // as 400.
            std::string serial = serialcode::Normalize(req.get_param_value("serial"));
            std::string mode = req.get_param_value("mode");
            std::string reason = req.get_param_value("reason");
            if (mode != "release" && mode != "void") return Error(res, 400, "mode must be release or void");
            if (!KnownReason(reason)) {
              Log("[reject] reason={} not in the contract", base::Quote(reason));
              return Error(res, 400, "unknown reason code");
            }
            if (!req.get_param_value("sig").empty()) return Error(res, 400, "sig must not be sent on a delete");
            // The second argument is true for a void, after which the serial cannot be bound
            // again; a release leaves it free for a new bind. False means that nothing was bound,
            // and the mode then serves as the log tag.
            if (!store_.Remove(serial, mode == "void")) {
              Log("[{}] serial={} was not bound", mode, serial);
              return Error(res, 404, "not_bound");
            }
            // Names the state the serial is left in: "encoded" can be bound again, "deactivated"
            // cannot.
            std::string status = mode == "void" ? "deactivated" : "encoded";
            Log("[{}] serial={} reason={} station={} agent={} -> {}", mode, serial, reason,
                req.get_param_value("station_id"), req.get_param_value("agent_version"), status);
            Json j;
            j["ok"] = true;
            j["serial"] = serial;
            j["status"] = status;
            return Reply(res, 200, j);
          }
          // Reached by methods without a branch above, such as PUT. The forced failure is not
          // asked here, so a wrong method gets 405 under -fail too.
          Error(res, 405, "method not allowed");
        });
}

}  // namespace mock
