#include "station/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "station/bus.h"
#include "station/http.h"
#include "station/net.h"
#include "station/test_client.h"
#include "station/test_clock.h"
#include "station/web.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Do;
using testing::FakeClock;
using testing::Page;
using testing::PostJSON;

// Keeps every record an observer is handed.
class Recorder {
 public:
  // The closure holds a bare pointer to this recorder, so the recorder must still exist whenever a
  // server it was added to publishes. The lock is needed because records come from request
  // handlers and watchers as well as from the test's own thread.
  Observer fn() {
    return [this](const Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so a caller can index or loop over it while the server
  // goes on publishing.
  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Type names in order of arrival, which lets a test compare the exact sequence of records and so
  // catch one too many as well as one too few.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.emplace_back(TypeOf(r));
    return out;
  }
  // Await also matches records kept from before its call, so a test that wants a fresh record must
  // clear first, ahead of the action that causes it.
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Waits for a record that satisfies pred.
  template <typename T, typename Pred>
  std::optional<T> Await(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The list is searched from its oldest record at the start and again after each wake-up. The
    // first match wins, not the latest, and a record that came before the call satisfies it at
    // once. On a time-out the result stays empty, so callers must check it before they read from
    // it.
    std::unique_lock lock(mu_);
    std::optional<T> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (const T* t = std::get_if<T>(&r); t && pred(*t)) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  // Mutable because records() is const and still has to lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

// Notes each call as one line of text and answers with a preset result. The note is made before
// the answer, so a call that is refused still shows up in calls(). A default result is success; a
// test sets an error to play a refusal and assigns an empty value to return to success.
class FakeController : public Controller {
 public:
  base::Status Configure(const SettingsChange& change) override {
    Note("configure " + change.pharmacy_name);
    return result;
  }
  // The separating space is written even when the reason is empty, so entering fill without one is
  // noted as "enter fill " with a trailing space. The expected strings in the tests depend on
  // that.
  void EnterMode(WorkMode mode, const std::string& reason) override {
    Note("enter " + std::string(ModeName(mode)) + " " + reason);
  }
  base::Status Unlink(const std::string& serial) override {
    Note("unlink " + serial);
    // Runs inside the call, before the server gets its answer, and only when the answer is
    // success. This lets a test deliver the outcome of an unlink before the request handler has
    // had a chance to mark the row.
    if (result && on_unlink) on_unlink(serial);
    return result;
  }
  base::Status Vial(const Action& a) override {
    Note("vial " + std::string(ActName(a.act)) + " " + a.serial + " " + a.reason);
    return result;
  }
  // Handlers call the controller on threads of the server, so the list is copied under the lock.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Neither this nor the hook below is covered by the lock. Tests change them between requests,
  // once the earlier reply is in.
  base::Status result;
  std::function<void(const std::string&)> on_unlink;

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Port 0 lets the system choose a free port, so tests do not collide with each other or with a
// running station. The real port is known only after the start. The two reasons matter to the mode
// tests: "damaged" is accepted there because it is on this list.
ServerOptions Options() {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.version = "0.10.1";
  o.station = "bench-2";
  o.pharmacy = "Harbor Lane";
  o.flow = RunFlow::TwoScan;
  o.reasons = {{"returned_to_stock", "Returned to stock"}, {"damaged", "Damaged"}};
  o.settings.endpoint = "http://127.0.0.1:8080";
  o.settings.ui_port = 8478;
  return o;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Holds one server at a time. A test may call Start again to play a restart, but must close the
// running server first, because the handle is overwritten by the new one.
class ServerTest : public ::testing::Test {
 protected:
  // The observer goes on before the server starts, so no record made by the start is missed. The
  // port is read last because it is not known earlier. A failed ASSERT leaves only this function,
  // not the test that called it.
  void Start(ServerOptions o = Options()) {
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server = *s;
    server.AddObserver(recorder.fn());
    auto st = server.Start();
    ASSERT_TRUE(st) << st.error().message();
    port = PortOf(server.Addr());
  }
  // Runs after tests that closed the server themselves too, so it relies on a second Close
  // succeeding.
  void TearDown() override { EXPECT_TRUE(server.Close()); }

  // A controller for the rest of the test, behind its guard.
  FakeController* Attach() {
    // The old guard refers to the old controller. It has to let go before the assignment below
    // destroys that controller, or the server would be left with a dangling reference.
    guard.reset();
    controller = std::make_unique<FakeController>();
    guard.emplace(server, *controller);
    return controller.get();
  }
  Page Open() {
    auto p = Page::Open(port);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  // Reads the nine-frame snapshot of a page.
  std::vector<json> Snapshot(Page& p, std::size_t n = 9) {
    // Stops at the first frame that does not come, so a short snapshot shows as a wrong size and
    // callers check the size before indexing. Nine frames is the count for a server with no
    // finished vials; a linked vial adds an activity and a links frame, hence 11 in some tests.
    // Frames past n stay unread for the next call.
    std::vector<json> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto e = p.Next();
      if (!e) break;
      out.push_back(json::parse(*e));
    }
    return out;
  }
  // Checks the form that JSON answers share, including the closing newline, and then parses the
  // body. It does not suit the empty 204 reply of /dismiss or the HTML pages.
  json Reply(const base::Expected<testing::HttpReply>& r) {
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->headers.at("content-type"), "application/json");
    EXPECT_EQ(r->headers.at("cache-control"), "no-store");
    EXPECT_TRUE(r->body.ends_with("}\n")) << r->body;
    return json::parse(r->body);
  }

  // Declared first and so destroyed last, after the guard has let go of the controller and both
  // are gone.
  Server server;
  Recorder recorder;
  int port = 0;
  std::unique_ptr<FakeController> controller;
  std::optional<ControllerGuard> guard;  // declared after the controller: goes first
};

TEST_F(ServerTest, APageGetsRetryThenTheSnapshotThenLiveRecords) {
  Start();
  Page p = Open();
  EXPECT_EQ(p.head().status, 200);
  EXPECT_EQ(p.head().headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(p.head().headers.at("cache-control"), "no-store");
  EXPECT_EQ(p.head().headers.at("x-accel-buffering"), "no");
  auto snap = Snapshot(p);
  ASSERT_EQ(snap.size(), 9u);
  std::vector<std::string> types;
  for (const auto& r : snap) types.push_back(r["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"status", "mode", "arm", "settings", "state", "scanner", "vial", "batch",
                                             "stats"}));
  // The retry line is not an event, so the test client keeps it in others() and it does not count
  // among the nine frames.
  ASSERT_FALSE(p.others().empty());
  EXPECT_EQ(p.others().front(), "retry: 2000");
  EXPECT_EQ(snap[0]["cloud"], true);
  EXPECT_EQ(snap[0]["reasons"].size(), 2u);
  EXPECT_EQ(snap[1]["mode"], "fill");
  // These two fields belong to a work session. They are left out while the station is filling, and
  // a running batch carries them.
  EXPECT_FALSE(snap[1].contains("since"));
  EXPECT_FALSE(snap[1].contains("idle_seconds"));
  EXPECT_EQ(snap[2]["step"], "off");
  EXPECT_EQ(snap[3]["pharmacy"], "Harbor Lane");
  EXPECT_EQ(snap[3]["ui_port"], 8478);
  EXPECT_EQ(snap[4]["state"], "ready");
  EXPECT_EQ(snap[5]["state"], "keyboard");
  EXPECT_EQ(snap[6]["step"], "off");
  // The time stamp comes from the real clock here, so it is copied from the frame itself. The rest
  // is compared as a whole object, which makes an added or missing field fail the test.
  EXPECT_EQ(snap[7], json::parse(R"({"type":"batch","running":false,"voided":0,"queued":0,"failed":0,"ts":")" +
                                 snap[7]["ts"].get<std::string>() + "\"}"));
  EXPECT_EQ(snap[8], json::parse(R"({"type":"stats","linked_today":0,"queued":0})"));

  server.SetPharmacy("<b>Harbor</b> & Co");
  auto e = p.Next();
  ASSERT_TRUE(e);
  // Looked for in the raw text because parsing turns the escapes back into the same characters and
  // would hide a missing escape. The next check shows that the page still gets the name unchanged.
  EXPECT_NE(e->find(R"("pharmacy":"\u003cb\u003eHarbor\u003c/b\u003e \u0026 Co")"), std::string::npos) << *e;
  EXPECT_EQ(json::parse(*e)["pharmacy"], "<b>Harbor</b> & Co");
  // One change of name makes two records, status first and then settings. The first was read
  // above.
  EXPECT_EQ(json::parse(*p.Next())["type"], "settings");
}

TEST_F(ServerTest, ALatePageAlsoGetsTheDaysActivityAndLinks) {
  Start();
  State bound;
  bound.state = FillState::Bound;
  bound.serial = "ABCDEFGH";
  bound.rx = "1234567";
  // A finished vial with a serial is what adds the last two frames of the snapshot, the day's
  // activity and the links.
  server.Publish(bound);
  Page p = Open();
  auto snap = Snapshot(p, 11);
  ASSERT_EQ(snap.size(), 11u);
  EXPECT_EQ(snap[4]["state"], "bound");
  EXPECT_EQ(snap[9]["type"], "activity");
  EXPECT_EQ(snap[9]["rows"][0]["serial"], "ABCDEFGH");
  EXPECT_EQ(snap[10]["type"], "links");
  // The links row shows only the last four characters of each number: ABCDEFGH becomes EFGH and
  // 1234567 becomes 4567. The full serial must not appear in this row, although the activity row
  // carries it.
  EXPECT_EQ(snap[10]["rows"][0]["serial4"], "EFGH");
  EXPECT_EQ(snap[10]["rows"][0]["rx4"], "4567");
  EXPECT_FALSE(snap[10]["rows"][0].contains("serial"));
}

// The day's count is kept in its file: a server started again the same day
// shows it on a new page and answers it to the heartbeat's queries; the next
// day it is 0.
TEST_F(ServerTest, TheDaysCountSurvivesARestart) {
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("pellion-server-count-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::remove_all(dir);
  const std::string file = (dir / std::string(kDayCountFileName)).string();
  FakeClock clock;
  auto withCount = [&] {
    ServerOptions o = Options();
    o.clock = clock.fn();
    // Each call makes a new counter over the same file, so after the second start the count can
    // have come only from the file and not from an object both servers share.
    o.day_count = std::make_shared<DayCount>(file);
    return o;
  };
  Start(withCount());
  // The argument is the length of the queue, not a number of links; each call counts one link. Two
  // calls therefore give 2, and the 1 passed below is not kept, as the restarted server reports a
  // queue of 0.
  server.Linked(0);
  clock.Advance(1h);
  server.Linked(1);
  // Taken before the clock moves on, so it is the time of the second link and can be told apart
  // from the time of the restart.
  const base::Time last = clock.fn()();
  EXPECT_TRUE(server.Close());

  clock.Advance(1h);
  recorder.clear();
  Start(withCount());
  {
    Page p = Open();
    auto snap = Snapshot(p);
    ASSERT_EQ(snap.size(), 9u);
    EXPECT_EQ(snap[8], json::parse(R"({"type":"stats","linked_today":2,"queued":0})"));
  }
  EXPECT_EQ(server.Stats().linked_today, 2);
  EXPECT_EQ(server.LastLinked(), last);
  // Nothing is linked after the restart, so a record with 2 can only be the kept count being
  // published to the new observer.
  auto seen = recorder.Await<Stats>([](const Stats& s) { return s.linked_today == 2; });
  EXPECT_TRUE(seen) << "an observer starts with the kept count";

  // No link or other event happens at the change of day. The count must drop to 0 simply because
  // the clock now shows another date.
  clock.Advance(24h);
  EXPECT_EQ(server.Stats().linked_today, 0);
  Page p = Open();
  auto snap = Snapshot(p);
  ASSERT_EQ(snap.size(), 9u);
  EXPECT_EQ(snap[8]["linked_today"], 0);
  EXPECT_EQ(server.LastLinked(), last) << "the last link is not forgotten at midnight";
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ManyPagesAtOnceAllGetEveryRecord) {
  Start();
  std::vector<Page> pages;
  for (int i = 0; i < 12; ++i) pages.push_back(Open());  // more than a fixed pool of eight
  // The snapshots are read in full before the first line is logged, so what each page reads
  // afterwards is the live lines alone.
  for (auto& p : pages) ASSERT_EQ(Snapshot(p).size(), 9u);
  for (int i = 0; i < 20; ++i) server.Log(fmt::format("line {}", i));
  for (auto& p : pages) {
    for (int i = 0; i < 20; ++i) {
      auto e = p.Next();
      ASSERT_TRUE(e);
      EXPECT_EQ(json::parse(*e)["line"], fmt::format("line {}", i));
    }
  }
}

TEST_F(ServerTest, POSTsMustComeFromTheStationsOwnPage) {
  Start();
  const std::string self = fmt::format("127.0.0.1:{}", port);
  const std::string kAddress = "this request did not come from the station's own address";
  const std::string kSite = "this request came from another site";
  struct Case {
    testing::Headers headers;
    std::string why;  // empty: accepted
  };
  // A request passes when its Host is a loopback name with this port, in either letter case, and
  // when Origin and Sec-Fetch-Site are absent or agree with that. "same-site" is refused even with
  // a good Origin, because browsers do not look at the port when they compare sites, so another
  // local server would count as the same site. An https Origin differs in its scheme, and "null"
  // is what a browser sends for an origin it will not name.
  Case cases[] = {
      {{}, ""},
      {{{"Host", fmt::format("LOCALHOST:{}", port)}}, ""},
      {{{"Host", fmt::format("[::1]:{}", port)}}, ""},
      {{{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {{{"Origin", fmt::format("http://localhost:{}", port)}}, ""},
      {{{"Sec-Fetch-Site", "none"}}, ""},
      {{{"Host", "evil.example"}}, kAddress},
      {{{"Host", "127.0.0.1:1"}}, kAddress},
      {{{"Host", "-"}}, kAddress},
      {{{"Origin", "http://" + self}, {"Sec-Fetch-Site", "cross-site"}}, kSite},
      {{{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-site"}}, kSite},
      {{{"Origin", "https://" + self}}, kSite},
      {{{"Origin", "http://evil.example"}}, kSite},
      {{{"Origin", "null"}}, kSite},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
    // This route needs neither a body nor a controller, so the reply depends on the headers alone.
    auto r = Do(port, "POST", "/dismiss", c.headers);
    ASSERT_TRUE(r) << label;
    if (c.why.empty()) {
      EXPECT_EQ(r->status, 204) << label;
      EXPECT_EQ(r->body, "") << label;
    } else {
      EXPECT_EQ(r->status, 403) << label;
      EXPECT_EQ(Reply(r), json({{"error", c.why}, {"ok", false}})) << label;
      EXPECT_EQ(r->body, "{\"error\":\"" + c.why + "\",\"ok\":false}\n");
    }
  }
  // A body route checks the origin before anything else.
  auto r = Do(port, "POST", "/mode", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, "x");
  // The same text/plain body with an accepted origin would get 415 for its type. The 403 shows
  // which check runs first.
  EXPECT_EQ(r->status, 403);
}

// Every request, reads included, must name the station's own address: a
// page on a name that rebinds to 127.0.0.1 must not read the stream.
TEST_F(ServerTest, EveryRouteChecksTheHost) {
  Start();
  const std::string kAddress = "this request did not come from the station's own address";
  struct Route {
    std::string method;
    std::string path;
    int status;  // for an accepted Host
  };
  // Unknown paths and wrong methods are on the list on purpose. A bad Host must turn their 404 or
  // 405 into a 403, which shows that the check runs before a route is looked up.
  const Route routes[] = {
      {"GET", "/", 200},         {"GET", "/mini", 200},     {"GET", "/assets/app.js", 200},
      {"GET", "/assets/x", 404}, {"GET", "/events", 200},   {"HEAD", "/events", 200},
      {"GET", "/nowhere", 404},  {"POST", "/dismiss", 204}, {"POST", "/cancel-pending", 200},
      {"DELETE", "/mode", 405},
  };
  const std::string accepted[] = {fmt::format("127.0.0.1:{}", port), fmt::format("LOCALHOST:{}", port),
                                  fmt::format("localhost:{}", port), fmt::format("[::1]:{}", port)};
  const std::string refused[] = {
      "evil.example", fmt::format("rebound.example:{}", port), fmt::format("127.0.0.1.nip.io:{}", port), "127.0.0.1",
      "127.0.0.1:1",  fmt::format("127.0.0.2:{}", port),       fmt::format("localhost.:{}", port),       "-"};
  for (const auto& r : routes) {
    const std::string label = r.method + " " + r.path;
    for (const auto& host : accepted) {
      // An accepted stream does not end by itself, so it is opened as a page and read up to its
      // snapshot. A refused one is an ordinary short reply and goes through Do below.
      if (r.method == "GET" && r.path == "/events") {
        auto page = Page::Open(port, 0, host);
        ASSERT_TRUE(page) << label << " " << host;
        EXPECT_EQ(page->head().status, 200) << host;
        EXPECT_EQ(Snapshot(*page).size(), 9u) << host;
        continue;
      }
      auto reply = Do(port, r.method, r.path, {{"Host", host}});
      ASSERT_TRUE(reply) << label << " " << host;
      EXPECT_EQ(reply->status, r.status) << label << " " << host;
    }
    for (const auto& host : refused) {
      auto reply = Do(port, r.method, r.path, {{"Host", host}});
      ASSERT_TRUE(reply) << label << " " << host;
      EXPECT_EQ(reply->status, 403) << label << " " << host;
      EXPECT_EQ(reply->headers["content-type"], "application/json") << label << " " << host;
      // A reply to HEAD has no body, so for that method only the status and headers can be
      // compared.
      if (r.method != "HEAD") {
        EXPECT_EQ(reply->body, "{\"error\":\"" + kAddress + "\",\"ok\":false}\n") << label << " " << host;
      }
      EXPECT_EQ(reply->headers["x-frame-options"], "SAMEORIGIN") << label << " " << host;
    }
  }
  // No refused request reached a handler or opened a stream.
  EXPECT_EQ(server.Pages(), 0u);
}

// A page on another site can send any body it likes with a plain POST. The
// library answers some requests itself, before any route runs; the body it
// left unread must never be taken for a request of its own, or a refused
// request could smuggle in one that passes the origin check (it carries the
// right Host and no Origin).
TEST_F(ServerTest, ARefusedRequestCarriesNoSecondRequest) {
  Start();
  auto c = Attach();
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const std::string inner_body = R"({"pharmacy_name":"Smuggled"})";
  // A complete request that the server would accept if it came alone, as the end of the test
  // shows. That makes the check meaningful: if any of these bytes were parsed as a request, the
  // controller would be called.
  const std::string inner = fmt::format(
      "POST /settings HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", host,
      inner_body.size(), inner_body);
  // The inner request is sent as the body, with its exact length declared. A server that answered
  // early and went on parsing the same connection would find a whole request right there.
  auto outer = [&](const std::string& line, const std::string& headers, const std::string& body, std::size_t length) {
    return fmt::format(
        "{}\r\nHost: {}\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n{}"
        "Content-Length: {}\r\n\r\n{}",
        line, host, headers, length, body);
  };
  const std::string big(9 * 1024, 'a');
  // Past the most of a body the routes read, the rest left unread.
  const std::string padded = std::string(9000, ' ') + inner;
  struct Case {
    std::string name;
    std::string bytes;
    bool end_send;  // a body shorter than its length only ends when the peer stops sending
    int status;
  };
  const Case cases[] = {
      {"a 9 KB request line", outer("POST /settings?" + big + " HTTP/1.1", "", inner, inner.size()), false, 414},
      {"an unknown method", outer("BREW /settings HTTP/1.1", "", inner, inner.size()), false, 400},
      {"a version the library refuses", outer("POST /settings HTTP/2.7", "", inner, inner.size()), false, 400},
      {"a 9 KB header line", outer("POST /settings HTTP/1.1", "X-Pad: " + big + "\r\n", inner, inner.size()), false,
       400},
      {"a body past the route's limit",
       fmt::format("POST /mode HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                   host, padded.size(), padded),
       false, 400},
      {"a body shorter than its length",
       fmt::format("POST /mode HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                   host, inner.size() + 4096, inner),
       true, 400},
      {"a refused origin", outer("POST /settings HTTP/1.1", "", inner, inner.size()), false, 403},
  };
  for (const auto& k : cases) {
    recorder.clear();
    auto got = testing::Exchange(port, k.bytes, k.end_send);
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    std::size_t answers = 0;
    // Counts status lines in the bytes that came back. A second one would mean that the body had
    // been answered as a request.
    for (auto at = got->find("HTTP/1.1 "); at != std::string::npos; at = got->find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << k.name << ":\n" << *got;
    EXPECT_TRUE(got->starts_with(fmt::format("HTTP/1.1 {} ", k.status))) << k.name << ":\n" << got->substr(0, 200);
    // Checked apart from the number of answers, because an inner request could take effect without
    // its reply reaching the client.
    EXPECT_EQ(c->calls(), std::vector<std::string>{}) << k.name;
    EXPECT_EQ(recorder.types(), std::vector<std::string>{}) << k.name;
  }
  // The same smuggled request on a connection of its own is served, and the
  // station's pages are still served.
  auto r = Do(port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = PostJSON(port, "/settings", inner_body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(c->calls(), std::vector<std::string>{"configure Smuggled"});
}

// An alert stays on every page, across a restart of the station, until it is
// read on one of them.
TEST_F(ServerTest, AnAlertStaysUntilReadAcrossRestarts) {
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("station-alerts-{}", ::testing::UnitTest::GetInstance()->random_seed() + std::rand());
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "alerts.json").string();
  auto o = Options();
  o.alerts_file = file;
  Start(o);
  // Neither alert carries an id or a time; the server fills in both, and the checks below look for
  // that.
  server.AddAlert({.serial = "K7M2P9QX", .rx = "RX77", .title = "Do not hand this vial out", .message = "m"});
  server.AddAlert({.serial = "7KQ4M2XA", .rx = "RX78", .title = "Do not hand this vial out", .message = "n"});
  auto shown = server.Alerts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].id, shown[1].id);
  EXPECT_FALSE(shown[0].ts.empty());
  auto st = recorder.Await<Status>([](const Status& s) { return s.alerts.size() == 2; });
  ASSERT_TRUE(st);
#ifndef _WIN32
  // Owner read and write only, since the file holds serials and prescription numbers. Windows has
  // no matching permission bits, so the check is left out there.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // A page that opens now gets them in its snapshot.
  Page p = Open();
  // Alerts have no frame of their own. They travel inside the status record, so the snapshot keeps
  // its nine frames.
  auto snap = Snapshot(p);
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap[0]["type"], "status");
  ASSERT_EQ(snap[0]["alerts"].size(), 2u);
  EXPECT_EQ(snap[0]["alerts"][1]["rx"], "RX78");

  // Read on the screen: gone from the pages and from the file.
  auto r = PostJSON(port, "/alert-read", json({{"id", shown[0].id}}).dump());
  EXPECT_EQ(Reply(r), json({{"ok", true}}));
  // Marking is not repeatable: the id is gone after the first time, so the same request gets a 404
  // and a message of its own. The request after it sends a number where the id must be a string
  // and fails as malformed with 400.
  r = PostJSON(port, "/alert-read", json({{"id", shown[0].id}}).dump());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(Reply(r)["error"], "That warning was read already.");
  r = PostJSON(port, "/alert-read", R"({"id": 3})");
  EXPECT_EQ(r->status, 400);
  ASSERT_TRUE(recorder.Await<Status>([](const Status& s) { return s.alerts.size() == 1; }));
  EXPECT_TRUE(server.Close());

  // The next run of the station shows what is still unread.
  recorder.clear();
  Start(o);
  shown = server.Alerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].serial, "7KQ4M2XA");
  // The remaining alert came from the file with the id given in the earlier run. Numbering has to
  // continue past it, or one read request could not tell the two alerts apart.
  server.AddAlert({.serial = "ABCDEFGH", .title = "t", .message = "m"});
  shown = server.Alerts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].id, shown[1].id) << "an id is never given twice";
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, PagesAndAssetsMayBeFramedOnlyByTheStation) {
  Start();
  // The last path does not exist. Its 404 must carry the same headers as a page that is served.
  for (std::string path : {"/", "/mini", "/assets/app.js", "/assets/mini.js", "/assets/station.css", "/assets/icon.svg",
                           "/assets/nothing-here"}) {
    auto r = Do(port, "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->headers["x-frame-options"], "SAMEORIGIN") << path;
    EXPECT_EQ(r->headers["content-security-policy"],
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "base-uri 'none'; form-action 'self'; frame-ancestors 'self'")
        << path;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << path;
  }
}

// Past the cap a connection is refused at once; the open streams go on, and
// a place that comes free is taken again.
TEST_F(ServerTest, ConnectionsPastTheCapAreRefusedAndOpenStreamsGoOn) {
  auto o = Options();
  o.max_connections = 6;
  Start(o);
  std::vector<Page> pages;
  // Six open streams use up the six places, so further connections are past the cap for as long as
  // these pages live.
  for (int i = 0; i < 6; ++i) pages.push_back(Open());
  for (auto& p : pages) ASSERT_EQ(Snapshot(p).size(), 9u);

  for (int i = 0; i < 3; ++i) {
    auto r = Do(port, "GET", "/");
    // Refused: a 503, or no reply at all when the request crossed the close.
    if (r) {
      EXPECT_EQ(r->status, 503) << r->body;
    }
  }
  auto extra = Page::Open(port);
  if (extra) {
    EXPECT_EQ(extra->head().status, 503);
  }
  EXPECT_EQ(server.Pages(), 6u);

  server.Log("still here");
  for (auto& p : pages) {
    auto e = p.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(json::parse(*e)["line"], "still here");
  }

  // One page goes away: its place is free again once its task has ended.
  pages.pop_back();
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !served && std::chrono::steady_clock::now() < until;) {
    auto r = Do(port, "GET", "/mini");
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  server.Log("and again");
  for (auto& p : pages) {
    auto e = p.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(json::parse(*e)["line"], "and again");
  }
}

TEST(ServerLimits, TheDefaultCapIsWellAboveTwoHundredPages) { EXPECT_EQ(HttpServer::kMaxConnections, 512u); }

// A controller whose destructor waits for a task that publishes through the
// server (the station flow's unlink task does): it is destroyed right after
// its guard, and letting go of it must not hold the server's lock.
TEST_F(ServerTest, AControllerLetGoOfMayPublishWhileItGoes) {
  Start();
  struct Publishing : FakeController {
    explicit Publishing(Server s) : server(std::move(s)) {}
    ~Publishing() override {
      // The work is done on a thread of its own, so even a lock that its holder may take twice
      // would block it. If the server held its lock while the controller went, the join below
      // would never return.
      std::thread task([this] {
        server.FinishUnlink("ABCDEFGH", true, "");
        server.Log("the unlink task has ended");
      });
      task.join();
    }
    Server server;
  };
  {
    // Declared before the guard and so destroyed after it: the server has already let go when the
    // destructor starts to publish.
    Publishing c(server);
    ControllerGuard g(server, c);
  }
  EXPECT_TRUE(recorder.Await<Log>([](const Log& l) { return l.line == "the unlink task has ended"; }));
  // And again for the replacing of one controller by another.
  Publishing first(server);
  FakeController second;
  server.SetController(&first);
  server.SetController(&second);
  // The server keeps a plain pointer, so it is cleared before the two local controllers end. The
  // first one publishes once more from its destructor at that point.
  server.SetController(nullptr);
}

// The server does not own its controller: when the guard goes, a call under
// way is waited for, and a request that comes in afterwards is answered as
// by a server without a controller, never reaching the one let go of.
TEST_F(ServerTest, AGuardLetsGoOfItsControllerOnlyOnceItsCallsAreDone) {
  Start();
  // Two contexts serve as one-time signals: entered tells the test that the call is under way, and
  // release lets it go on. The wait is limited to 10 seconds so that a failure ends the test
  // instead of hanging it.
  struct Blocking : FakeController {
    base::Status Vial(const Action& a) override {
      entered.Cancel();
      (void)release.WaitFor(10s);
      returned = true;
      return FakeController::Vial(a);
    }
    base::Context entered = base::Context::WithCancel(base::Context::Background());
    base::Context release = base::Context::WithCancel(base::Context::Background());
    std::atomic<bool> returned{false};
  };
  auto c = std::make_unique<Blocking>();
  auto g = std::make_unique<ControllerGuard>(server, *c);
  std::thread request([this] {
    auto r = PostJSON(port, "/vial", R"({"act":"void","serial":"ABCDEFGH","reason":"damaged"})");
    EXPECT_EQ(Reply(r), json({{"ok", true}}));
  });
  // The guard may go only once the call is known to be inside the controller. Otherwise the test
  // could pass without anything to wait for.
  ASSERT_TRUE(c->entered.WaitFor(10s));
  // The call is let go of a moment after the guard starts to go: the guard's
  // end must have waited for it, however the two threads are scheduled.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    c->release.Cancel();
  });
  g.reset();
  // Set by the controller just before it returns. Reading true straight after the reset shows that
  // the guard waited for the call.
  EXPECT_TRUE(c->returned.load());
  // Both threads are joined before the controller is destroyed below, because the releaser still
  // touches it.
  releaser.join();
  request.join();
  EXPECT_EQ(c->calls(), std::vector<std::string>{"vial void ABCDEFGH damaged"});
  c.reset();  // the flow is gone

  // A late page request finds no controller.
  auto r = PostJSON(port, "/vial", R"({"act":"void","serial":"ABCDEFGH","reason":"damaged"})");
  EXPECT_EQ(r->status, 503);
  r = PostJSON(port, "/unlink", R"({"id":"l1"})");
  // No link l1 exists in this test, yet the answer is 503 and not 404: a missing controller is
  // reported before the id is looked up.
  EXPECT_EQ(r->status, 503);
  r = PostJSON(port, "/mode", R"({"mode":"release"})");
  EXPECT_EQ(r->status, 503);
}

TEST_F(ServerTest, BodiesAreJSONOfTheRightShape) {
  Start();
  const std::string kNonsense = "that request did not make sense to the station";
  // The value runs past the 8192 bytes that are read, so the text is cut inside the string and
  // does not parse. The padded body below is longer than the limit too, but its object ends well
  // before it and is accepted.
  std::string big_value = R"({"mode":")" + std::string(9000, 'f') + "\"}";
  std::string padded = R"({"mode":"fill"})" + std::string(9000, ' ');
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string error = "";
  };
  // Text after a complete object is tolerated, while an unknown field, a value of the wrong type
  // or an unfinished object is refused. The type is compared without regard to case or to
  // parameters such as the charset.
  Case cases[] = {
      {"application/json", R"({"mode":"fill"})", 200},
      {"Application/JSON; charset=utf-8", R"({"mode":"fill"})", 200},
      {"application/json", R"({"mode":"fill"} and then some)", 200},
      {"application/json", padded, 200},  // only the first 8192 bytes are read
      {"text/plain", R"({"mode":"fill"})", 415, "this endpoint takes JSON"},
      {"-", R"({"mode":"fill"})", 415, "this endpoint takes JSON"},
      {"application/json", "", 400, kNonsense},
      {"application/json", R"({"mode":"fill","extra":true})", 400, kNonsense},
      {"application/json", R"({"mode":1})", 400, kNonsense},
      {"application/json", R"({"mode":)", 400, kNonsense},
      {"application/json", big_value, 400, kNonsense},
  };
  for (const auto& c : cases) {
    auto r = Do(port, "POST", "/mode", {{"Content-Type", c.content_type}}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 60);
    auto j = Reply(r);
    if (c.status == 200) {
      EXPECT_EQ(j, json({{"mode", "fill"}, {"ok", true}}));
    } else {
      EXPECT_EQ(j, json({{"error", c.error}, {"ok", false}}));
    }
  }
  // A chunked body is read like any other.
  auto r = Do(port, "POST", "/mode", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
              "f\r\n{\"mode\":\"fill\"}\r\n0\r\n\r\n");
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ModeRequests) {
  Start();
  // Nothing can start without a controller.
  auto r = PostJSON(port, "/mode", R"({"mode":"release"})");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Reply(r)["error"],
            "This station cannot release or void from this screen. Use the console steps at the bottom of the tab.");
  auto c = Attach();
  // A controller alone is not enough for this mode. The station must also have been told that it
  // has a reader, which SetTap does further down, so the reason for the refusal changes but not
  // its status.
  r = PostJSON(port, "/mode", R"({"mode":"release"})");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(
      Reply(r)["error"],
      "This station has no NFC reader, so it cannot read a vial's chip. Nothing was changed. Use \"Release / void a "
      "vial\" on the Fill Station screen and scan the code printed on the vial's sticker.");

  // Asking for fill while filling sends nothing.
  recorder.clear();
  r = PostJSON(port, "/mode", R"({"mode":"fill"})");
  EXPECT_EQ(Reply(r), json({{"mode", "fill"}, {"ok", true}}));
  EXPECT_TRUE(recorder.records().empty());
  EXPECT_TRUE(c->calls().empty());

  r = PostJSON(port, "/mode", R"({"mode":"dancing"})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Reply(r)["error"], "that is not a station mode");

  server.SetTap(true);
  // Stands for a vial being worked on. While the claim is held no other mode may start, and it
  // must be given back or the later requests would fail for this reason too.
  ASSERT_TRUE(server.ClaimFill());
  r = PostJSON(port, "/mode", R"({"mode":"release"})");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Reply(r)["error"],
            "A vial is part way through at this station. Finish it, or wait for it to time out, then try again.");
  server.ReleaseFill();

  // A batch without a reason from the list, and the one-click release's mode
  // without its arming, are refused, and the station stays as it was: here
  // filling, and below in a running batch.
  struct Refused {
    std::string body;
    std::string error;
  };
  const std::string kUnknownReason =
      "That is not a reason this station knows. Pick one from the list and start the batch again.";
  const std::string kArmOnly =
      "The one-click release starts only from its own button on the Fill Station screen. Nothing was changed.";
  // A reason must match the list exactly: "Damaged" with a capital is as unknown as "lost". The
  // mode void_tap is refused even with a valid reason, because it is reached through arming and
  // not through this route.
  const Refused refused[] = {
      {R"({"mode":"batch_void"})", kUnknownReason},
      {R"({"mode":"batch_void","reason":""})", kUnknownReason},
      {R"({"mode":"batch_void","reason":"lost"})", kUnknownReason},
      {R"({"mode":"batch_void","reason":"Damaged"})", kUnknownReason},
      {R"({"mode":"void_tap"})", kArmOnly},
      {R"({"mode":"void_tap","reason":"damaged"})", kArmOnly},
  };
  // Run once while filling and once inside a batch. The calls are compared by number and not with
  // an empty list, since the batch has already made one.
  auto refuseAll = [&](const std::string& mode) {
    for (const auto& f : refused) {
      SCOPED_TRACE(f.body);
      recorder.clear();
      auto calls = c->calls().size();
      auto rr = PostJSON(port, "/mode", f.body);
      EXPECT_EQ(rr->status, 400);
      EXPECT_EQ(Reply(rr), json({{"error", f.error}, {"ok", false}}));
      EXPECT_EQ(ModeName(server.WorkMode()), mode);
      EXPECT_EQ(c->calls().size(), calls);
      // No mode record: neither the mode nor its reason changed.
      EXPECT_TRUE(recorder.records().empty());
    }
  };
  refuseAll("fill");

  recorder.clear();
  r = PostJSON(port, "/mode", R"({"mode":"batch_void","reason":"damaged"})");
  EXPECT_EQ(Reply(r), json({{"mode", "batch_void"}, {"ok", true}}));
  EXPECT_EQ(c->calls(), std::vector<std::string>{"enter batch_void damaged"});
  auto m = recorder.Await<ModeState>([](const ModeState& m) { return m.mode == WorkMode::BatchVoid; });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reason, "damaged");
  EXPECT_EQ(m->idle_seconds, 300);
  EXPECT_FALSE(m->since.empty());
  refuseAll("batch_void");

  r = PostJSON(port, "/mode", R"({"mode":"release"})");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Reply(r)["error"],
            "This station is already busy with another job. Finish that one first, or end it on its own screen.");
  EXPECT_EQ(server.WorkMode(), WorkMode::BatchVoid);
  // Going back to fill is allowed from a running batch, unlike any switch to another job, and is
  // how the batch is ended here.
  r = PostJSON(port, "/mode", R"({"mode":"fill"})");
  EXPECT_EQ(Reply(r), json({{"mode", "fill"}, {"ok", true}}));
  EXPECT_EQ(c->calls().back(), "enter fill ");
}

TEST_F(ServerTest, ArmRequests) {
  Start();
  // Cancelling with nothing armed succeeds, and needs no controller.
  auto r = PostJSON(port, "/arm", R"({"armed":false})");
  EXPECT_EQ(Reply(r), json({{"armed", false}, {"ok", true}}));
  r = PostJSON(port, "/arm", R"({"armed":true})");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Reply(r)["error"],
            "Nothing on this station is listening for a release, so nothing was changed. Use the console steps: run "
            "Release or void a vial.bat.");

  auto c = Attach();
  r = PostJSON(port, "/arm", R"({"armed":true})");
  EXPECT_EQ(Reply(r), json({{"armed", true}, {"ok", true}}));
  EXPECT_EQ(server.WorkMode(), WorkMode::VoidTap);
  EXPECT_EQ(c->calls(), std::vector<std::string>{"enter void_tap "});

  // A tap moves the arming from waiting to working. From here on a new arming gets a 409, and a
  // cancel is answered as successful but changes nothing.
  ASSERT_TRUE(server.ArmedTap());
  r = PostJSON(port, "/arm", R"({"armed":true})");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Reply(r)["error"], "This station is still releasing the vial that was just tapped. Wait for it to finish.");
  // Cancel does nothing while a release is working.
  r = PostJSON(port, "/arm", R"({"armed":false})");
  EXPECT_EQ(Reply(r), json({{"armed", false}, {"ok", true}}));
  EXPECT_EQ(server.WorkMode(), WorkMode::VoidTap);

  server.ArmReading("ABCDEFGH");
  // The serial is left empty here, and the result still shows ABCDEFGH: the one noted by
  // ArmReading is kept. Finishing also returns the station to filling.
  server.FinishArm("", "Released", "The vial is released.", Tone::Ok);
  EXPECT_EQ(server.WorkMode(), WorkMode::Fill);
  auto a = recorder.Await<ArmState>([](const ArmState& a) { return a.step == ArmStep::Result; });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->serial, "ABCDEFGH");
  ASSERT_TRUE(server.Disarm("ignored"));  // Done: clears the result
  EXPECT_FALSE(server.Disarm("again"));

  // Refused while another job holds the station: the page sees "off".
  server.SetTap(true);
  ASSERT_TRUE(PostJSON(port, "/mode", R"({"mode":"release"})"));
  // The wait below accepts any arming record, so those from the first half of the test must be
  // gone.
  recorder.clear();
  r = PostJSON(port, "/arm", R"({"armed":true})");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Reply(r)["error"],
            "This station is already busy with another job. Finish that one first, or end it on its own screen.");
  auto off = recorder.Await<ArmState>([](const ArmState&) { return true; });
  ASSERT_TRUE(off);
  EXPECT_EQ(off->step, ArmStep::Off);
  EXPECT_EQ(off->tone, Tone::Info);
  EXPECT_EQ(off->message, "");
}

TEST_F(ServerTest, VialSettingsAndCancelPending) {
  Start();
  auto r = PostJSON(port, "/vial", R"({"act":"next","serial":"","reason":""})");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Reply(r)["error"], "This station has no reader attached, so it cannot release or void a vial.");
  r = PostJSON(port, "/settings", R"({"pharmacy_name":"X"})");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Reply(r)["error"], "This station cannot change its settings from here.");
  r = PostJSON(port, "/cancel-pending", "");
  // Having nothing to cancel is not an error, so ok is true and only the cancelled field tells the
  // page what happened. With a canceller set, as at the end of the test, its answer goes into that
  // field.
  EXPECT_EQ(Reply(r), json({{"cancelled", false}, {"ok", true}}));

  auto c = Attach();
  r = PostJSON(port, "/vial", R"({"act":"void","serial":"ABCDEFGH","reason":"damaged"})");
  EXPECT_EQ(Reply(r), json({{"ok", true}}));
  r = PostJSON(port, "/settings", R"({"pharmacy_name":"Corner Drug"})");
  EXPECT_EQ(Reply(r), json({{"ok", true}}));
  EXPECT_EQ(c->calls(), (std::vector<std::string>{"vial void ABCDEFGH damaged", "configure Corner Drug"}));

  // The controller's own message is passed to the page word for word, with status 409. The vial
  // request that follows leaves out serial and reason, and still reaches the controller instead of
  // being refused for its shape.
  c->result = base::Fail(base::Error::Msg("Pick why this vial is coming back first."));
  r = PostJSON(port, "/vial", R"({"act":"void"})");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Reply(r)["error"], "Pick why this vial is coming back first.");
  r = PostJSON(port, "/settings", R"({"pharmacy_name":"Corner Drug"})");
  EXPECT_EQ(r->status, 409);

  server.SetPendingCanceller([] { return true; });
  r = Do(port, "POST", "/cancel-pending");
  EXPECT_EQ(Reply(r), json({{"cancelled", true}, {"ok", true}}));
}

TEST_F(ServerTest, UnlinkMarksTheRowButNeverCoversAnOutcome) {
  Start();
  State bound;
  bound.state = FillState::Bound;
  bound.serial = "ABCDEFGH";
  bound.rx = "77";
  server.Publish(bound);
  auto r = PostJSON(port, "/unlink", R"({"id":"l1"})");
  EXPECT_EQ(r->status, 503);

  auto c = Attach();
  // The first link of this server has the id l1, so l9 matches no row. That is told apart from a
  // refusal by the controller, which gives 409 just below.
  r = PostJSON(port, "/unlink", R"({"id":"l9"})");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(Reply(r)["error"],
            "That vial is no longer in this station's recent list, so nothing was changed. Use \"Release / void a "
            "vial\" on the Fill Station screen instead.");

  c->result = base::Fail(base::Error::Msg("This station is not connected to the cloud, so nothing was changed."));
  r = PostJSON(port, "/unlink", R"({"id":"l1"})");
  EXPECT_EQ(r->status, 409);
  c->result = {};

  recorder.clear();
  r = PostJSON(port, "/unlink", R"({"id":"l1"})");
  EXPECT_EQ(Reply(r), json({{"ok", true}}));
  auto links = recorder.Await<Links>([](const Links&) { return true; });
  ASSERT_TRUE(links);
  EXPECT_EQ(links->rows[0].state, LinkState::Unlinking);
  // A failed unlink leaves the row in place with its id, so the same request can be sent again, as
  // it is further down.
  server.FinishUnlink("ABCDEFGH", false, "That did not go through, and nothing was changed. Try again.");
  links = recorder.Await<Links>([](const Links& l) { return l.rows[0].state == LinkState::UnlinkFailed; });
  ASSERT_TRUE(links);

  // An outcome that comes back before the handler marks the row stays.
  c->on_unlink = [this](const std::string& serial) { server.FinishUnlink(serial, true, ""); };
  recorder.clear();
  r = PostJSON(port, "/unlink", R"({"id":"l1"})");
  EXPECT_EQ(Reply(r), json({{"ok", true}}));
  Page p = Open();
  auto snap = Snapshot(p, 11);
  ASSERT_EQ(snap.size(), 11u);
  EXPECT_EQ(snap[10]["rows"][0]["state"], "unlinked");
  // The final state alone would not show a short step back, so each links record published on the
  // way is checked as well.
  for (const auto& rec : recorder.records()) {
    if (const auto* l = std::get_if<Links>(&rec)) {
      EXPECT_NE(l->rows[0].state, LinkState::Unlinking);
    }
  }
  EXPECT_EQ(c->calls().back(), "unlink ABCDEFGH");
}

TEST_F(ServerTest, RoutesPagesAndAssets) {
  Start();
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // A known path with the wrong method gives 405, and an unknown path gives 404. A trailing slash
  // makes another path, and a path with dots must not lead from the assets back to a page.
  Case cases[] = {
      {"GET", "/nope", 404},           {"GET", "/index.html", 404},
      {"GET", "/mini/", 404},          {"GET", "/assets/", 404},
      {"GET", "/assets/nope.js", 404}, {"GET", "/assets/../index.html", 404},
      {"GET", "/mode", 405},           {"POST", "/", 405},
      {"PUT", "/mode", 405},           {"DELETE", "/events", 405},
      {"OPTIONS", "/arm", 405},        {"POST", "/events", 405},
  };
  for (const auto& c : cases) {
    auto r = Do(port, c.method, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
  }
  for (std::string name : {"index.html", "mini.html"}) {
    auto r = Do(port, "GET", name == "index.html" ? "/" : "/mini");
    const web::File* f = web::Find(name);
    // Whether the page files are part of the build is asked of the file table itself. Without them
    // the route must answer with a plain 404, so the test holds either way.
    if (f == nullptr) {
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body, "not found");
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r->headers["cache-control"], "no-store");
    EXPECT_EQ(r->body, f->data);
  }
  for (std::string name : {"assets/app.js", "assets/mini.js", "assets/station.css", "assets/badge.png"}) {
    const web::File* f = web::Find(name);
    if (f == nullptr) continue;
    // The query must not take part in the lookup of the file.
    auto r = Do(port, "GET", "/" + name + "?v=1");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], f->content_type);
    EXPECT_EQ(r->headers["cache-control"], "no-store");
    EXPECT_EQ(r->body, f->data);
  }
  if (const auto* f = web::Find("assets/badge.png")) {
    EXPECT_EQ(f->content_type, "image/png");
  }
  if (const auto* f = web::Find("assets/app.js")) {
    EXPECT_EQ(f->content_type, "text/javascript; charset=utf-8");
  }
}

TEST_F(ServerTest, PublishingSendsOnlyWhatChanged) {
  FakeClock clock;
  auto o = Options();
  o.clock = clock.fn();
  Start(o);
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"status", "mode", "arm", "state", "stats", "scanner"}));
  recorder.clear();

  // These are the values the server already has after its start. Setting them again must publish
  // nothing, or pages would get records without any news in them.
  server.SetQueued(0);
  server.SetCloud(true);
  server.SetScanner(ScannerState::Keyboard, "", "");
  server.SetControls(false);
  server.SetTap(false);
  EXPECT_TRUE(recorder.records().empty());

  server.SetPharmacy("Corner Drug");
  server.SetPharmacy("Corner Drug");
  server.SetCloud(false);
  server.SetQueued(3);
  server.SetScanner(ScannerState::Waiting, "COM3", "Scanner not found on COM3, check the cable");
  server.SetControls(true);
  server.SetTap(true);
  server.Log("2025-03-04 09:00:00 [post] ok");
  // The second SetPharmacy adds nothing to this list, as the name is already set. The order is
  // part of the check: where a change touches status as well as another record, status comes
  // first.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"status", "settings", "status", "settings", "status", "stats",
                                                        "scanner", "settings", "settings", "log"}));
  EXPECT_EQ(server.ScannerState().port, "COM3");

  // A vial linked yesterday does not count today.
  server.Linked(2);
  server.Linked(1);
  EXPECT_EQ(server.Stats().linked_today, 2);
  EXPECT_EQ(server.Stats().queued, 1);
  EXPECT_EQ(server.LastLinked(), clock.fn()());
  clock.Advance(24h);
  EXPECT_EQ(server.Stats().linked_today, 0);
  // The first link of the new day gives 1 and not 3, so yesterday's two are really dropped and not
  // just hidden.
  server.Linked(0);
  EXPECT_EQ(server.Stats().linked_today, 1);

  // The server stamps what the publisher left unstamped, and keeps the rest.
  recorder.clear();
  State s;
  s.state = FillState::Fill;
  server.Publish(s);
  s.ts = "2025-01-01T00:00:00Z";
  server.Publish(s);
  auto states = recorder.records();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(std::get<State>(states[0]).ts, "2025-03-05T09:00:00Z");
  EXPECT_EQ(std::get<State>(states[1]).ts, "2025-01-01T00:00:00Z");

  Batch b;
  // A record carries at most 500 rows and the oldest go first. Of the 650 rows S0 to S649 the
  // first 150 are cut, which leaves S150 to S649.
  for (int i = 0; i < 650; ++i) b.rows.push_back({fmt::format("S{}", i), BatchStatus::Voided, "", "", "t"});
  recorder.clear();
  server.PublishBatch(b);
  auto batch = std::get<Batch>(recorder.records().at(0));
  ASSERT_EQ(batch.rows.size(), 500u);
  EXPECT_EQ(batch.rows.front().serial, "S150");
  EXPECT_EQ(batch.rows.back().serial, "S649");
}

TEST_F(ServerTest, LinksRecordsFollowFinishedVials) {
  FakeClock clock;
  auto o = Options();
  o.clock = clock.fn();
  Start(o);
  State s;
  s.state = FillState::Writing;
  recorder.clear();
  server.Publish(s);
  s.state = FillState::Bound;
  server.Publish(s);  // no serial: no link row
  s.serial = "ABCDEFGH";
  server.Publish(s);
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "state", "state", "links"}));
  clock.Advance(24h);
  recorder.clear();
  // This vial has no serial and so adds no row. A links record comes out all the same, because the
  // change of day has removed yesterday's row and pages must be told. The emptied list is encoded
  // as null, not as an empty array, and readers of the record have to accept that.
  s.state = FillState::NoChip;
  s.serial = "";
  server.Publish(s);
  ASSERT_EQ(recorder.types(), (std::vector<std::string>{"state", "links"}));
  EXPECT_EQ(Encode(recorder.records()[1]).find(R"("rows":null)") != std::string::npos, true);
}

TEST_F(ServerTest, WatchersReturnIdleWorkAndUntouchedArmingToFill) {
  auto o = Options();
  // Shorter than the arming window on the next line, so the limit in force is the window, 100 ms,
  // by the rule the next test checks.
  o.mode_idle = 40ms;
  o.arm_window = 100ms;
  Start(o);
  auto c = Attach();
  server.SetTap(true);
  ASSERT_TRUE(server.RequestMode(WorkMode::Release, ""));
  // Waiting for a message skips the records of the start and of the release mode, which carry
  // none.
  auto m = recorder.Await<ModeState>([](const ModeState& m) { return !m.message.empty(); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mode, WorkMode::Fill);
  EXPECT_EQ(m->message,
            "Nothing happened for a while, so this station went back to filling. Start it again when you need it.");
  EXPECT_EQ(server.WorkMode(), WorkMode::Fill);
  // The message stays on the kept record for pages that connect later.
  Page p = Open();
  auto snap = Snapshot(p);
  ASSERT_GE(snap.size(), 2u);
  EXPECT_EQ(snap[1]["message"], m->message);

  auto calls = c->calls();
  EXPECT_EQ(calls.back(), "enter fill ");

  ASSERT_TRUE(server.Arm());
  auto a = recorder.Await<ArmState>([](const ArmState& a) { return a.step == ArmStep::Off && !a.message.empty(); }, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message,
            "Nothing was tapped or scanned for a minute, so the station disarmed itself. Nothing was changed.");
  EXPECT_EQ(a->tone, Tone::Info);
  // The work mode follows the arming's record.
  for (int i = 0; i < 500 && server.WorkMode() != WorkMode::Fill; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.WorkMode(), WorkMode::Fill);
}

// An idle limit shorter than the arming window would return the station to
// filling while an arming still waits: it is raised to the window.
TEST_F(ServerTest, AWorkModeLastsAtLeastTheArmingWindow) {
  struct Case {
    base::Duration idle, window;
    std::int64_t seconds;
  };
  // A zero picks the default, 60 seconds for the window and 300 for the limit, and the result is
  // the larger of the two. In the first case 1 against 60 gives 60; in the third 300 against 60
  // gives 300.
  const Case cases[] = {
      {1s, 0s, 60},      // the default window
      {10s, 20s, 20},    // a window of its own
      {0s, 0s, 300},     // the default limit is longer
      {600s, 60s, 600},  // a longer limit stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto o = Options();
    o.mode_idle = c.idle;
    o.arm_window = c.window;
    auto s = New(std::move(o));
    ASSERT_TRUE(s);
    s->SetTap(true);
    ASSERT_TRUE(s->RequestMode(WorkMode::Release, ""));
    // Built in place without a move, which the mutex inside would not allow. The server is never
    // started here: adding an observer is enough to be handed the current mode.
    auto m = Recorder();
    s->AddObserver(m.fn());
    auto mode = m.Await<ModeState>([](const ModeState&) { return true; });
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->idle_seconds, c.seconds);
  }
}

// A tap or a sticker moves an arming on only while the station is in the
// one-click release's work mode; an arming whose session ended first is
// ended without a result, and only that arming.
TEST_F(ServerTest, AnArmingIsServedOnlyByItsOwnSession) {
  Start();
  Attach();
  ASSERT_TRUE(server.Arm());
  const auto first = server.ArmId();
  ASSERT_TRUE(server.RequestMode(WorkMode::Fill, ""));  // e.g. the idle time-out
  EXPECT_FALSE(server.ArmedScan());
  EXPECT_FALSE(server.ArmedTap());

  ASSERT_TRUE(server.Arm());
  EXPECT_EQ(server.WorkMode(), WorkMode::VoidTap);
  ASSERT_TRUE(server.Arm());  // pressed again: the same arming
  const auto second = server.ArmId();
  EXPECT_NE(second, first);
  std::uint64_t tapped = 0;
  // The id handed out with the scan ties the work to this one arming, so whoever does the release
  // can later end exactly that one.
  ASSERT_TRUE(server.ArmedScan(&tapped));
  EXPECT_EQ(tapped, second);
  EXPECT_FALSE(server.Arm());  // still releasing

  recorder.clear();
  // The id of the earlier arming no longer matches. The call must change nothing and publish
  // nothing, or a late end of old work would cancel the arming that replaced it.
  EXPECT_FALSE(server.AbandonArm(first, "old"));
  EXPECT_TRUE(recorder.records().empty());
  ASSERT_TRUE(server.AbandonArm(second, "Nothing was changed."));
  auto a = recorder.Await<ArmState>([](const ArmState& a) { return a.step == ArmStep::Off; });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message, "Nothing was changed.");
  EXPECT_EQ(a->tone, Tone::Info);
  EXPECT_EQ(server.WorkMode(), WorkMode::VoidTap);  // the mode is the session's business
  EXPECT_FALSE(server.AbandonArm(second, "again"));
  ASSERT_TRUE(server.RequestMode(WorkMode::Fill, ""));
  EXPECT_TRUE(server.Arm());  // no longer stuck
}

TEST_F(ServerTest, PagesArePingedAndClosingEndsEveryStream) {
  auto o = Options();
  o.ping_every = 50ms;
  Start(o);
  std::vector<Page> pages;
  for (int i = 0; i < 10; ++i) pages.push_back(Open());
  for (auto& p : pages) ASSERT_EQ(Snapshot(p).size(), 9u);
  // Pings are comment lines and not events, so Next runs into its time-out while others() collects
  // them. The 300 ms leave room for several pings at 50 ms each.
  EXPECT_FALSE(pages[0].Next(300ms));
  EXPECT_NE(std::find(pages[0].others().begin(), pages[0].others().end(), ": ping"), pages[0].others().end());
  EXPECT_TRUE(server.Close());
  for (auto& p : pages) EXPECT_TRUE(p.AwaitEnd(5s));
  EXPECT_TRUE(server.Close());  // twice is fine
  // A closed server cannot be started again. A restart needs a new server, which is why the
  // fixture builds one on each Start.
  EXPECT_FALSE(server.Start());
  // Records still work after closing.
  server.SetPharmacy("after");
  auto recs = recorder.records();
  ASSERT_GE(recs.size(), 2u);
  // The new name publishes status and then settings, so the status is the last but one.
  EXPECT_EQ(std::get<Status>(recs[recs.size() - 2]).pharmacy, "after");
}

TEST_F(ServerTest, APageThatGoesAwayIsForgotten) {
  Start();
  Page p = Open();
  ASSERT_EQ(Snapshot(p).size(), 9u);
  EXPECT_EQ(server.Pages(), 1u);
  p.Close();
  // The server learns of the closed connection with some delay, so the count is polled for up to
  // about five seconds.
  for (int i = 0; i < 100 && server.Pages() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Pages(), 0u);
}

TEST_F(ServerTest, APageThatStopsReadingMissesRecordsButKeepsItsConnection) {
  Start();
  auto slow = Page::Open(port, 4096);
  ASSERT_TRUE(slow);
  ASSERT_EQ(Snapshot(*slow).size(), 9u);
  // Far more than the socket buffers and the page's queue can hold.
  const int kRecords = 3000;
  std::string filler(2000, 'x');
  // Close to 6 MB in total, published without waiting for the page. One page that does not read
  // must not hold up the publisher or the other pages.
  for (int i = 0; i < kRecords; ++i) server.Log(std::to_string(i) + " " + filler);
  // Reading again, the page gets what its socket and its queue held; the
  // rest was dropped for this page alone.
  int seen = 0;
  while (auto e = slow->Next(2s)) {
    // Records are dropped whole. One that does arrive must be complete to its last character, or
    // the stream would stop making sense to the page.
    EXPECT_TRUE(json::parse(*e)["line"].get<std::string>().ends_with(filler));
    ++seen;
  }
  // The lower bound shows that the queue was filled and delivered, along with what the sockets
  // held. The upper bound shows that something was dropped, without which the test would prove
  // nothing.
  EXPECT_GT(seen, static_cast<int>(kQueueFrames));
  EXPECT_LT(seen, kRecords);
  // It is still connected and gets the records that follow.
  server.Log("after");
  auto e = slow->Next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(json::parse(*e)["line"], "after");
}

TEST_F(ServerTest, ASecondServerOnTheSamePortCannotStart) {
  Start();
  auto o = Options();
  // The address the first server really listens on, with the chosen port in place of 0. Building
  // the second server still succeeds, because the port is taken only in Start.
  o.addr = server.Addr();
  auto second = New(o);
  ASSERT_TRUE(second);
  auto st = second->Start();
  ASSERT_FALSE(st);
  // One error answers to both kinds, so a caller can test for the port being in use or for any
  // failure to listen.
  EXPECT_TRUE(st.error().Is(ErrAddressInUse));
  EXPECT_TRUE(st.error().Is(ErrListen));
  EXPECT_TRUE(st.error().message().starts_with("station: listen on " + server.Addr() + ": bind: "))
      << st.error().message();
  EXPECT_TRUE(second->Close());
  // The first one still answers.
  auto r = PostJSON(port, "/cancel-pending", "");
  EXPECT_EQ(r->status, 200);
}

TEST(ServerAbsentTest, EveryOperationIsHarmless) {
  // A default-constructed server has nothing behind it. Callers can use it without checking first:
  // changes do nothing, queries give resting values, and requests for a mode, a claim or an arming
  // report success although the mode stays at fill.
  Server none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.Start());
  EXPECT_TRUE(none.Close());
  EXPECT_EQ(none.Addr(), "");
  none.Publish(State{});
  none.PublishVial(Vial{});
  none.PublishBatch(Batch{});
  none.Log("x");
  none.SetCloud(false);
  none.Linked(1);
  none.SetQueued(1);
  none.SetScanner(ScannerState::Waiting, "", "");
  none.SetControls(true);
  none.SetTap(true);
  none.SetPharmacy("x");
  EXPECT_EQ(none.Stats().linked_today, 0);
  EXPECT_EQ(none.ScannerState().state, ScannerState::None);
  EXPECT_TRUE(none.LastLinked().IsZero());
  EXPECT_EQ(none.DayCounter(), nullptr);
  none.SetController(nullptr);
  none.AddObserver([](const Record&) { FAIL(); });
  none.SetPendingCanceller([] { return true; });
  EXPECT_FALSE(none.CancelPending());
  EXPECT_TRUE(none.RequestMode(WorkMode::Release, ""));
  EXPECT_EQ(none.WorkMode(), WorkMode::Fill);
  none.TouchMode();
  EXPECT_TRUE(none.ClaimFill());
  none.ReleaseFill();
  EXPECT_TRUE(none.Arm());
  EXPECT_FALSE(none.Disarm("x"));
  EXPECT_FALSE(none.ArmedTap());
  EXPECT_FALSE(none.ArmedScan());
  none.ArmReading("x");
  EXPECT_FALSE(none.ScanWhileArmed());
  none.FinishArm("", "", "", Tone::None);
  EXPECT_EQ(none.ArmDoing(), "Tap the vial you meant to release");
  none.FinishUnlink("x", true, "");
  FakeController c;
  { ControllerGuard g(none, c); }
  EXPECT_TRUE(c.calls().empty());
}

TEST(ServerNewTest, RefusesAddressesOffTheLoopback) {
  // An empty host is refused as well, since listening without one means all interfaces. The
  // refusal comes from New, before a socket is opened.
  for (std::string addr : {"0.0.0.0:8478", ":8478", "192.168.1.5:8478"}) {
    ServerOptions o;
    o.addr = addr;
    auto s = New(o);
    ASSERT_FALSE(s) << addr;
    EXPECT_TRUE(s.error().Is(ErrNotLoopback));
  }
  ServerOptions o;
  auto s = New(o);
  ASSERT_TRUE(s);
  // The server is not started yet, so this is the configured default address and not one read from
  // a socket.
  EXPECT_EQ(s->Addr(), "127.0.0.1:8478");
  EXPECT_EQ(s->URL(), "http://127.0.0.1:8478/");
}

}  // namespace
}  // namespace station
