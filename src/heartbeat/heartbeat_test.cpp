/*
 * Runs real Senders against an HTTP server on loopback and checks what arrives there and what is
 * logged. Rig builds a Sender whose client is a CountingClient and whose log goes to Notes; Cloud
 * plays the receiving side. The Sender works on its own task and the server on its own threads, so
 * the helpers guard their records with a mutex and offer bounded waits instead of fixed sleeps.
 * Most tests step through beats with Rig::Beat, then read the recorded requests or lines.
 * Destroying the Sender joins its task, after which no further note can appear.
 */
#include "heartbeat/heartbeat.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace heartbeat {
namespace {

using namespace std::chrono_literals;

// The longest a wait may take before the test fails. A wait returns as soon as its condition
// holds, so a generous limit costs nothing on success.
constexpr auto kLimit = 10s;

// A copy of one request, since the server's own request object does not outlive its handler.
struct Got {
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// The cloud's heartbeat route on loopback: answers with scripted statuses
// and keeps every request it gets.
class Cloud {
 public:
  // Listen is a separate void function because the ASSERT macros return from the function they
  // stand in, which a constructor does not allow.
  explicit Cloud(int port = 0) { Listen(port); }
  ~Cloud() { Stop(); }

  // Port 0 takes any free port. A given port lets a test bring the service back at the URL a
  // Sender already holds.
  void Listen(int port) {
    server_ = std::make_unique<httplib::Server>();
    // One request per connection, so a beat does not reuse a connection left open by the one
    // before it.
    server_->set_keep_alive_max_count(1);
    // Matches any path, so a request to a wrong one is still recorded for the test to see. The
    // handler runs on the server's threads, hence the lock around everything it shares with the
    // test.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      got_.push_back({req.path, req.headers, req.body});
      int status = 200;
      if (!script_.empty()) {
        status = script_.front();
        script_.pop_front();
      } else {
        status = default_;
      }
      res.status = status;
      res.set_content("{\"ok\":true}", "application/json");
      // The request is recorded here but its answer has not been sent yet, so WaitFor tells that a
      // beat arrived, not that the Sender is done with it.
      cv_.notify_all();
    });
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
      ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port));
      port_ = port;
    }
    ASSERT_GT(port_, 0);
    // Binding is done before the thread starts, so port_ is already set when Listen returns. The
    // thread holds a plain pointer to the server, which must therefore stay alive until the join
    // in Stop.
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  }
  void Stop() {
    // Makes a second call harmless: a test may stop the cloud itself, and the destructor then
    // stops it again.
    if (!server_) return;
    // stop() is a no-op until the accept loop runs.
    for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  void Default(int status) {
    std::lock_guard lock(mu_);
    default_ = status;
  }
  std::vector<Got> Requests() {
    // Returns a copy made under the lock, so the caller can look through it while more requests
    // come in.
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return got_.size() >= n; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> script_;
  int default_ = 200;
  std::vector<Got> got_;
};

// The platform client, counting the requests it has finished (answered or
// not), so a test knows when a beat is over even when nothing answers.
class CountingClient : public binding::HttpClient {
 public:
  base::Expected<binding::HttpResponse> Do(const base::Context& ctx, const binding::HttpRequest& req) override {
    // The request runs outside the lock, so Done and WaitFor are not held up by a slow answer. It
    // counts once the real client returns, before the Sender has handled the result: a note from
    // beat n may still be on its way when WaitFor(n) returns.
    auto r = real_->Do(ctx, req);
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
    return r;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return done_ >= n; });
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::shared_ptr<binding::HttpClient> real_ = binding::NewHttpClient(2s);
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

class Notes {
 public:
  LogFunc Func() {
    // The function keeps a pointer to this object and is called from the beat task, so the Notes
    // must outlive the Sender it is given to.
    return [this](const std::string& m) {
      std::lock_guard lock(mu_);
      lines_.push_back(m);
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The offset is in seconds and changes only how the instant is written: At(1741097702) is
// 14:15:02Z, and with -5 · 3600 the same instant reads 09:15:02-05:00.
base::Time At(int64_t unix_seconds, int offset = 0) {
  return base::Time{base::SysTime(std::chrono::seconds(unix_seconds)), offset};
}

// One Sender with its context, client and log. The sender is declared last because it uses the
// others.
struct Rig {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<CountingClient> http = std::make_shared<CountingClient>();
  Notes notes;
  std::unique_ptr<Sender> sender;

  // The interval of an hour keeps ticks out of a test, so the beats are exactly those it asks for.
  // A null report or clock selects the Sender's default.
  void Make(std::string endpoint, std::string key = "k3y", ReportFunc report = nullptr, Clock now = nullptr,
            base::Duration interval = std::chrono::hours(1)) {
    Options o;
    o.endpoint = std::move(endpoint);
    o.api_key = std::move(key);
    o.version = "0.10.1";
    o.station = "bench-2";
    o.report = std::move(report);
    o.interval = interval;
    o.http = http;
    o.now = std::move(now);
    o.log = notes.Func();
    sender = New(std::move(o));
  }
  // One more beat, waited for.
  void Beat(int& n) {
    // n is the number of beats so far. The first comes from Start and later ones from Ping;
    // waiting for each to finish before the next is requested keeps a ping from being dropped.
    if (n == 0) {
      sender->Start(ctx);
    } else {
      sender->Ping();
    }
    ++n;
    ASSERT_TRUE(http->WaitFor(n));
  }
  ~Rig() {
    // Ends the task while the objects a test declared before its Rig, such as the Cloud and
    // variables captured by a clock or report, still exist.
    ctx.Cancel();
    sender.reset();
  }
};

TEST(Heartbeat, URLTrimsTheEndpoint) {
  Rig rig;
  // Both trailing slashes go, so the path is joined with exactly one.
  rig.Make("https://cloud.example.com//");
  EXPECT_EQ(rig.sender->URL(), "https://cloud.example.com/api/heartbeat");
}

// The body as the cloud receives it, keys in order.
TEST(Heartbeat, BodyKeysAndValues) {
  struct Case {
    const char* name;
    Report report;
    const char* want;
  };
  const Case cases[] = {
      {"nothing linked, no reader",
       {"fill", 0, base::Time{}, std::nullopt, true},
       R"({"station_id":"bench-2","version":"0.10.1","mode":"fill","uptime_seconds":90,"binds_today":0,)"
       R"("last_bind_at":null,"reader_ok":null,"scanner_ok":true})"},
      {"linked with an offset, reader down, scanner waiting",
       {"release", 7, At(1741097702, -5 * 3600), false, false},
       R"({"station_id":"bench-2","version":"0.10.1","mode":"release","uptime_seconds":90,"binds_today":7,)"
       R"("last_bind_at":"2025-03-04T09:15:02-05:00","reader_ok":false,"scanner_ok":false})"},
      {"UTC link, reader up",
       {"batch_void", 1, At(1741097702), true, true},
       R"({"station_id":"bench-2","version":"0.10.1","mode":"batch_void","uptime_seconds":90,"binds_today":1,)"
       R"("last_bind_at":"2025-03-04T14:15:02Z","reader_ok":true,"scanner_ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    // Atomic because the clock is read first on the test's thread, in the constructor, and then on
    // the beat task.
    std::atomic<int> calls{0};
    // Created at t0; every later reading is 90 s on.
    Clock clock = [&calls] { return At(calls++ == 0 ? 1000 : 1090); };
    Rig rig;
    rig.Make(
        cloud.URL(), "k3y", [r = c.report] { return r; }, clock);
    int n = 0;
    rig.Beat(n);
    auto got = cloud.Requests();
    // Stops the test before got[0] if nothing arrived.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/api/heartbeat");
    EXPECT_EQ(got[0].body, c.want);
    EXPECT_EQ(got[0].headers.find("Content-Type")->second, "application/json");
  }
}

TEST(Heartbeat, UptimeFromTheSendersClock) {
  struct Case {
    const char* name;
    base::Duration later;
    int64_t want;
  };
  const Case cases[] = {
      {"whole seconds only", std::chrono::milliseconds(125900), 125},
      {"clock went backwards", -std::chrono::seconds(30), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    std::atomic<int> calls{0};
    base::Time t0 = At(5000);
    Clock clock = [&] {
      base::Time t = t0;
      // The first reading is the start time and stays at t0; later ones are shifted. 125.9 s on
      // gives 125, and 30 s back gives 0, not -30.
      if (calls++ > 0) t.instant += c.later;
      return t;
    };
    Rig rig;
    rig.Make(cloud.URL(), "", nullptr, clock);
    int n = 0;
    rig.Beat(n);
    auto body = nlohmann::json::parse(cloud.Requests().at(0).body);
    EXPECT_EQ(body["uptime_seconds"], c.want);
    EXPECT_EQ(body["mode"], "");  // no report function: an empty report
  }
}

TEST(Heartbeat, AuthorizationOnlyWithAKey) {
  for (std::string key : {"s3cret", ""}) {
    SCOPED_TRACE(key);
    Cloud cloud;
    Rig rig;
    rig.Make(cloud.URL(), key);
    int n = 0;
    rig.Beat(n);
    // Copies the headers, because Requests returns a temporary and the iterator below must point
    // into something that lives on.
    const auto h = cloud.Requests().at(0).headers;
    auto it = h.find("Authorization");
    if (key.empty()) {
      // With an empty key the header is left out altogether, not sent with an empty token.
      EXPECT_EQ(it, h.end());
    } else {
      ASSERT_NE(it, h.end());
      EXPECT_EQ(it->second, "Bearer s3cret");
    }
  }
}

// Down, down, up: one no-answer line, then one recovery line.
TEST(Heartbeat, ServiceDownLogsOnceAndRecoveryOnce) {
  // Started just to obtain a port that was free, then stopped so that connecting to it fails.
  Cloud cloud;
  int port = cloud.Port();
  std::string url = cloud.URL();
  cloud.Stop();  // nothing listens there now

  Rig rig;
  rig.Make(url);
  int n = 0;
  rig.Beat(n);
  rig.Beat(n);
  rig.Beat(n);
  // Safe to read at this point: the second beat could not begin until the first had written its
  // note, and the repeats write none.
  auto lines = rig.notes.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("no answer from " + url + "/api/heartbeat ("));
  EXPECT_TRUE(lines[0].ends_with("): the station is unaffected, and it will keep trying quietly"));

  // The same port, so the Sender's fixed URL works again. The first success logs the recovery and
  // the second adds nothing.
  cloud.Listen(port);
  rig.Beat(n);
  rig.Beat(n);
  rig.sender.reset();  // every note of every beat is written by now
  lines = rig.notes.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], url + "/api/heartbeat is answering again");
}

TEST(Heartbeat, QuietLoggingByKind) {
  Cloud cloud;
  Rig rig;
  rig.Make(cloud.URL());
  const std::string missing =
      "this endpoint has no /api/heartbeat yet (404): nothing else is affected, and the station will keep checking "
      "in on schedule";
  const std::string answered500 =
      rig.sender->URL() + " answered 500: the station is unaffected, and it will keep trying quietly";
  int n = 0;
  // 404 twice, then the route is added: one line, no recovery line.
  cloud.Default(404);
  rig.Beat(n);
  rig.Beat(n);
  cloud.Default(200);
  rig.Beat(n);
  // The 404 line was written before the second beat began, and the 200 after it clears a "missing"
  // note without a line.
  EXPECT_EQ(rig.notes.Lines(), std::vector<std::string>{missing});
  // A change of kind logs again each time; recovery from "fail" is logged.
  cloud.Default(500);
  rig.Beat(n);
  rig.Beat(n);
  cloud.Default(404);
  rig.Beat(n);
  cloud.Default(500);
  rig.Beat(n);
  cloud.Default(204);
  rig.Beat(n);
  std::string url = rig.sender->URL();
  // The last beat's note follows its answer; a slow machine writes it a
  // moment after the cloud has answered.
  EXPECT_TRUE(rig.notes.WaitFor(5));
  rig.sender.reset();
  EXPECT_EQ(rig.notes.Lines(),
            (std::vector<std::string>{missing, answered500, missing, answered500, url + " is answering again"}));
}

TEST(Heartbeat, BadURLIsNotedOnce) {
  Rig rig;
  rig.Make("127.0.0.1:8080");
  rig.sender->Start(rig.ctx);
  // Waits on the note and not on the client, because the URL check ends the beat before any
  // request and the client's count stays at 0.
  ASSERT_TRUE(rig.notes.WaitFor(1));
  // Whether or not this second beat runs before the reset, there must still be one line, since a
  // repeat of the same kind is not logged.
  rig.sender->Ping();
  rig.sender.reset();  // waits for the task
  auto lines = rig.notes.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "bad heartbeat URL 127.0.0.1:8080/api/heartbeat: missing protocol scheme");
  EXPECT_EQ(rig.http->Done(), 0);
}

// Pings while a beat is under way never wait, and all but one are dropped.
TEST(Heartbeat, PingNeverWaitsAndKeepsOneRequest) {
  Cloud cloud;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int reports = 0;
  // Holds the first beat inside its report until go is set. go then stays true, so the second beat
  // passes straight through.
  ReportFunc report = [&] {
    std::unique_lock lock(mu);
    ++reports;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });  // the first beat waits here
    return Report{"fill", 0, {}, std::nullopt, true};
  };
  Rig rig;
  rig.Make(cloud.URL(), "k", report);
  rig.sender->Start(rig.ctx);
  {
    std::unique_lock lock(mu);
    // Makes sure the first beat has begun, and so is no longer waiting for anything, before the
    // pings are sent.
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return reports == 1; }));
  }
  // The first ping fills the channel's single place and the other four are dropped, which leaves
  // two beats in all.
  for (int i = 0; i < 5; ++i) rig.sender->Ping();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rig.http->WaitFor(2));
  rig.ctx.Cancel();
  // Joins the task, so reports can be read below without the lock.
  rig.sender.reset();
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(cloud.Requests().size(), 2u);
}

TEST(Heartbeat, BeatsOnEveryTick) {
  Cloud cloud;
  Rig rig;
  // The first beat comes at once, so a count of three takes at least two ticks, about 40 ms.
  rig.Make(cloud.URL(), "k", nullptr, nullptr, std::chrono::milliseconds(20));
  rig.sender->Start(rig.ctx);
  EXPECT_TRUE(cloud.WaitFor(3));
}

TEST(Heartbeat, InternalFaultStopsTheTaskWithOneLine) {
  Cloud cloud;
  Rig rig;
  // The report function throws before the body is built, so no request is sent and the exception
  // reaches the handler in run.
  rig.Make(cloud.URL(), "k", []() -> Report { throw std::logic_error("report table out of range"); });
  rig.sender->Start(rig.ctx);
  ASSERT_TRUE(rig.notes.WaitFor(1));
  // The loop has ended, so nobody takes this ping; it must neither block nor bring a second line.
  rig.sender->Ping();
  rig.sender.reset();
  EXPECT_EQ(rig.notes.Lines(), std::vector<std::string>{"stopped after an internal error, which changes nothing "
                                                        "about filling vials: report table out of range"});
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST(Heartbeat, CancelEndsTheTaskWhileWaiting) {
  Cloud cloud;
  Rig rig;
  rig.Make(cloud.URL());
  int n = 0;
  rig.Beat(n);
  // The task is now waiting for a ping or for a tick an hour away, so only the cancelled context
  // can wake it.
  rig.ctx.Cancel();
  rig.sender.reset();  // joins: would hang if the wait ignored the context
  EXPECT_EQ(cloud.Requests().size(), 1u);
}

}  // namespace
}  // namespace heartbeat
