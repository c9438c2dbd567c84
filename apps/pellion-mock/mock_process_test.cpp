// The real pellion-mock process, over HTTP on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "binding/http.h"
#include "binding/mock_process_test_util.h"
#include "serialcode/serialcode.h"

namespace mock {
namespace {

using binding::testing::MockProcess;

// The parts of an answer the tests compare. Status 0 means that no reply came at all.
struct Reply {
  int status = 0;
  std::string body;
  std::string type;
};

class MockTest : public ::testing::Test {
 protected:
  // Order matters here. The client goes first, because a kept-alive connection would hold up the
  // exit. The log is then searched for sanitizer reports, so a memory or thread error inside the
  // mock fails a test even when its replies were right.
  void TearDown() override {
    // Without a running process there is neither a log to search nor anything to stop.
    if (!mock_) return;
    http_.reset();
    std::string log = mock_->Log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    if (!stopped_) {
      EXPECT_EQ(mock_->Stop(), 0) << "a clean stop on SIGTERM";
    }
  }
  void Start(std::vector<std::string> args = {}) {
    mock_ = MockProcess::Start(PELLION_MOCK_PATH, std::move(args));
    ASSERT_NE(mock_, nullptr);
  }
  // Sends one request over the fixture's shared client. A transport failure is recorded as a test
  // failure and gives an empty Reply, so the caller's own checks run on status 0 and not on a
  // missing value.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    binding::HttpRequest req{method, mock_->URL() + path, {}, body};
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto r = http_->Do(base::Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << r.error().message();
    if (!r) return {};
    return {r->status, r->body, r->Header("Content-Type").value_or("")};
  }
  // Posts a binding that is valid if the serial is. The unknown_key entry makes each such call
  // also check that unknown keys are ignored, while sig, lang and agent_version are left out and
  // so must come back empty. The paired_at value has a fraction and an offset, both of which a
  // lookup must return unchanged.
  Reply Bind(const std::string& serial, const std::string& rx = "RX1", const std::string& ndc = "N1") {
    nlohmann::ordered_json j;
    j["serial"] = serial;
    j["rx_number"] = rx;
    j["ndc"] = ndc;
    j["paired_at"] = "2025-03-04T09:15:02.5-05:00";
    j["station_id"] = "st-1";
    j["unknown_key"] = 1;
    return Call("POST", "/api/bindings", j.dump());
  }
  // The text in extra is appended to the query as it stands, so it has to begin with "&".
  Reply Delete(const std::string& serial, const std::string& mode, const std::string& reason = "other",
               const std::string& extra = "") {
    return Call("DELETE",
                "/api/bindings?serial=" + serial + "&mode=" + mode + "&reason=" + reason + "&station_id=st-1" + extra);
  }
  // Counts the matches in the log so far. The handlers log before their reply is sent, so a test
  // can look for a line right after the call that causes it. A needle that ends in a newline also
  // pins the end of the line.
  int Count(const std::string& needle) {
    std::string log = mock_->Log();
    int n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  std::unique_ptr<MockProcess> mock_;
  // Set by a test that stops the mock itself, so TearDown does not stop it a second time.
  bool stopped_ = false;
  // Destroyed first: its kept connections close, so the mock stops at once.
  std::shared_ptr<binding::HttpClient> http_ = binding::NewHttpClient();
};

TEST_F(MockTest, ClaimPoolInOrderThenExhausted) {
  Start();
  EXPECT_EQ(Count("(fail=false, 4 serials in the claim pool)"), 1);
  for (std::string s : {"TEST000W", "TEST001X", "TEST002Y", "TEST003Z"}) {
    Reply r = Call("POST", "/api/serials/claim", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"serial\":\"" + s + "\"}\n");
    EXPECT_EQ(r.type, "application/json");
  }
  // The default pool holds four serials, so the fifth claim finds it empty. This one also sends no
  // body, which the claim route accepts.
  Reply gone = Call("POST", "/api/serials/claim");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "{\"error\":\"no unclaimed serials\"}\n");
  EXPECT_EQ(Count("[claim] serial=TEST000W (3 left)"), 1);
  EXPECT_EQ(Count("[claim] pool exhausted"), 1);
}

TEST_F(MockTest, BadPoolEntryIsRejectedAndLogged) {
  // Of the five entries, TEST000W is kept, " test001x " is trimmed and put in upper case, BAD12345
  // fails validation, the empty one is skipped and the second TEST000W is kept as a repeat. That
  // leaves 3.
  Start({"--serials", "TEST000W, test001x ,BAD12345,,TEST000W"});
  EXPECT_EQ(Count("[reject] pool serial \"BAD12345\": serialcode: "), 1);
  EXPECT_EQ(Count("(fail=false, 3 serials in the claim pool)"), 1) << "repeats stay";
  EXPECT_EQ(Call("POST", "/api/serials/claim").body, "{\"serial\":\"TEST000W\"}\n");
  EXPECT_EQ(Call("POST", "/api/serials/claim").body, "{\"serial\":\"TEST001X\"}\n");
  // A log line begins with the local date and time.
  std::string first = mock_->Log().substr(0, 20);
  // For a stamp like "2025/03/04 09:15:02 " the slashes are at 4 and 7, and the spaces at 10 and
  // 19.
  EXPECT_EQ(first[4], '/');
  EXPECT_EQ(first[7], '/');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[19], ' ');
}

TEST_F(MockTest, BindReleaseRebindVoid) {
  Start();
  Reply created = Bind("TEST000W");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"serial\":\"TEST000W\",\"status\":\"created\"}\n");
  EXPECT_EQ(Count("[bind] serial=TEST000W rx=RX1 ndc=N1 station=st-1"), 1);

  // The same data again is still a conflict: a repeated bind is not treated as a success.
  Reply twice = Bind("TEST000W");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "{\"error\":\"serial already bound\",\"serial\":\"TEST000W\"}\n");
  EXPECT_EQ(Count("[dupe] serial=TEST000W already bound"), 1);

  // The lower-case serial must find the binding stored in upper case, and the reply and log show
  // the normalized form.
  Reply released = Delete("test000w", "release", "dose_change", "&agent_version=0.10.1");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, "{\"ok\":true,\"serial\":\"TEST000W\",\"status\":\"encoded\"}\n");
  EXPECT_EQ(Count("[release] serial=TEST000W reason=dose_change station=st-1 agent=0.10.1 -> encoded"), 1);
  EXPECT_EQ(Bind("TEST000W", "RX2").status, 201) << "a released serial can be bound again";

  Reply voided = Delete("TEST000W", "void");
  EXPECT_EQ(voided.body, "{\"ok\":true,\"serial\":\"TEST000W\",\"status\":\"deactivated\"}\n");
  EXPECT_EQ(Bind("TEST000W", "RX3").status, 409) << "voided for good";
  // A voided serial is no longer bound but still known, so the lookup answers 200 and not 404.
  Reply lookup = Call("GET", "/api/bindings/lookup?serial=TEST000W");
  EXPECT_EQ(lookup.body, "{\"bound\":false,\"ok\":true}\n");
  // The first void removed the binding, so a second one has nothing to remove.
  EXPECT_EQ(Delete("TEST000W", "void").status, 404);
  EXPECT_EQ(Count("[void] serial=TEST000W was not bound"), 1);
}

TEST_F(MockTest, LookupAndList) {
  Start();
  EXPECT_EQ(Call("GET", "/api/bindings").body, "[]\n");
  Call("POST", "/api/serials/claim");
  // Claiming takes the serial out of the pool but does not make it unknown, and only a bind makes
  // it bound.
  Reply claimed = Call("GET", "/api/bindings/lookup?serial=TEST000W");
  EXPECT_EQ(claimed.status, 200);
  EXPECT_EQ(claimed.body, "{\"bound\":false,\"ok\":true}\n");
  EXPECT_EQ(Count("[lookup] serial=TEST000W known but not bound"), 1);
  Reply unknown = Call("GET", "/api/bindings/lookup?serial=1234567B");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"unknown_serial\"}\n");
  EXPECT_EQ(Count("[lookup] serial=1234567B unknown"), 1);

  Bind("TEST001X", "R1");
  // This serial is not in the pool, which shows that a bind does not need a claim first. It also
  // sorts before TEST001X, so the list check below tells bind order from alphabetical order.
  Bind("1234567B", "R2");
  Reply bound = Call("GET", "/api/bindings/lookup?serial=test001x");
  EXPECT_EQ(bound.body,
            "{\"binding\":{\"serial\":\"TEST001X\",\"rx_number\":\"R1\",\"ndc\":\"N1\",\"sig\":\"\",\"lang\":\"\","
            "\"paired_at\":\"2025-03-04T09:15:02.5-05:00\",\"station_id\":\"st-1\",\"agent_version\":\"\"},"
            "\"bound\":true,\"ok\":true}\n");
  EXPECT_EQ(Count("[lookup] serial=TEST001X bound rx=R1"), 1);
  auto list = nlohmann::json::parse(Call("GET", "/api/bindings").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["serial"], "TEST001X");
  EXPECT_EQ(list[1]["serial"], "1234567B");
}

TEST_F(MockTest, RefusedRequests) {
  Start();
  // Gives the DELETE cases a real binding to aim at, so that a refusal which removed it anyway
  // would show up in the lookup after the loop.
  Bind("TEST000W");
  // Each request gets past the checks that come before the one it is meant to fail, so the reply
  // text shows which check refused it. The sig case, for example, has a bound serial, a valid mode
  // and a known reason.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/bindings", "{nope", 400, R"({"error":"invalid json"})"},
      {"POST", "/api/bindings", "[1]", 400, R"({"error":"invalid json"})"},
      {"POST", "/api/bindings", R"({"serial":5})", 400, R"({"error":"invalid json"})"},
      {"POST", "/api/bindings", R"({"serial":"TEST000W","rx_number":"1","ndc":"2","paired_at":"soon"})", 400,
       R"({"error":"invalid json"})"},
      {"POST", "/api/bindings", R"({"serial":"1234567C","rx_number":"1","ndc":"2"})", 400,
       R"({"error":"invalid serial: serialcode: check character mismatch"})"},
      {"POST", "/api/bindings", R"({"serial":"1234567B","rx_number":"","ndc":"2"})", 400,
       R"({"error":"rx_number and ndc are required"})"},
      {"DELETE", "/api/bindings?serial=TEST000W&mode=expire&reason=other", "", 400,
       R"({"error":"mode must be release or void"})"},
      {"DELETE", "/api/bindings?serial=TEST000W&mode=void&reason=expired", "", 400,
       R"({"error":"unknown reason code"})"},
      {"DELETE", "/api/bindings?serial=TEST000W&mode=void&reason=other&sig=x", "", 400,
       R"({"error":"sig must not be sent on a delete"})"},
      {"DELETE", "/api/bindings?serial=TEST001X&mode=release&reason=other", "", 404, R"({"error":"not_bound"})"},
      {"PUT", "/api/bindings", "{}", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/serials/claim", "", 405, R"({"error":"method not allowed"})"},
      {"POST", "/api/bindings/lookup", "{}", 405, R"({"error":"method not allowed"})"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Count("[reject] serial=\"1234567C\": serialcode: check character mismatch"), 1);
  EXPECT_EQ(Count("[reject] reason=\"expired\" not in the contract"), 1);
  EXPECT_EQ(Call("GET", "/api/bindings/lookup?serial=TEST000W").status, 200) << "still bound after the refusals";
  EXPECT_EQ(Call("GET", "/nowhere").status, 404);
  EXPECT_EQ(Call("GET", "/api/bindings/").status, 404) << "paths are exact";
}

TEST_F(MockTest, HeartbeatAndHealth) {
  Start();
  Reply beat = Call("POST", "/api/heartbeat", "  {\"station_id\":\"st-1\"}\n");
  EXPECT_EQ(beat.status, 204);
  EXPECT_EQ(beat.body, "");
  // The body was sent with two leading spaces and a newline at its end. The match needs the braces
  // right after the tag and one newline after them, so it fails if the body is logged untrimmed.
  EXPECT_EQ(Count("[heartbeat] {\"station_id\":\"st-1\"}\n"), 1);
  for (std::string m : {"GET", "POST", "DELETE"}) {
    Reply h = Call(m, "/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok");
  }
  // A body-less DELETE or POST (no Content-Length) is answered at once.
  Reply noBody = Call("DELETE", "/api/bindings?serial=X&mode=void&reason=other");
  // X is no valid serial, but a delete does not validate it: it is simply not bound.
  EXPECT_EQ(noBody.status, 404);
}

TEST_F(MockTest, FailSparesHealthAndTheList) {
  Start({"-fail"});
  EXPECT_EQ(Count("(fail=true, 4 serials in the claim pool)"), 1);
  // The routes that -fail affects. GET on /api/bindings is left out because the list keeps
  // working, as checked further down.
  struct Case {
    std::string method, path;
  } failing[] = {
      {"POST", "/api/heartbeat"},
      {"POST", "/api/serials/claim"},
      {"GET", "/api/bindings/lookup?serial=TEST000W"},
      {"POST", "/api/bindings"},
      {"DELETE", "/api/bindings?serial=TEST000W&mode=void&reason=other"},
  };
  // The "{}" body would be refused as a bind with 400, so getting 500 shows that the forced
  // failure comes before the body is looked at.
  for (const auto& c : failing) {
    Reply r = Call(c.method, c.path, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"forced failure\"}\n");
  }
  EXPECT_EQ(Count("[fail] returning 500 for POST /api/bindings\n"), 1);
  EXPECT_EQ(Count("[fail] returning 500 for GET /api/bindings/lookup\n"), 1);
  EXPECT_EQ(Call("GET", "/api/bindings").body, "[]\n");
  EXPECT_EQ(Call("GET", "/healthz").body, "ok");
  EXPECT_EQ(Call("GET", "/api/heartbeat").status, 405) << "the method check comes first";
  // The forced failure returned before the pool was touched, so no claim was logged.
  EXPECT_EQ(Count("[claim]"), 0);
}

TEST_F(MockTest, TakenPortEndsWithStatusOne) {
  Start();
  // A second mock on the same port cannot listen.
  pid_t pid = ::fork();
  // The child becomes the second mock. Its standard error goes to /dev/null to keep the expected
  // error out of the test output, and 127 marks a failed exec, which cannot be mistaken for the
  // status 1 under test.
  if (pid == 0) {
    int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 2);
    std::string addr = "127.0.0.1:" + std::to_string(mock_->Port());
    ::execl(PELLION_MOCK_PATH, PELLION_MOCK_PATH, "--addr", addr.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A mock killed by a signal has no exit status to compare, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(MockTest, StopsCleanlyWithOpenConnections) {
  Start();
  EXPECT_EQ(Call("GET", "/healthz").status, 200);  // leaves a kept-alive connection open
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mock_->Stop(), 0);
  stopped_ = true;
  // The server drops an idle connection after one second, so four seconds leaves room for a slow
  // machine and still catches a stop that waits on the open connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(MockTest, ConcurrentClientsBindEachSerialOnce) {
  Start();
  constexpr int kThreads = 8, kSerials = 40;
  std::vector<std::string> serials;
  // Builds bodies K000000, K000001 and so on, each with its check character added. A body that has
  // none is skipped, so the loop counts the serials collected and not the numbers tried.
  for (int i = 0; serials.size() < kSerials; ++i) {
    std::string body = fmt::format("K{:06}", i);
    if (auto c = serialcode::CheckCharacter(body)) serials.push_back(body + *c);
  }
  std::atomic<int> created{0}, dupes{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A client for each thread gives each its own connections, so the requests really overlap in
      // the server.
      auto http = binding::NewHttpClient();
      for (const auto& s : serials) {
        std::string body = R"({"serial":")" + s + R"(","rx_number":"1","ndc":"2"})";
        auto r = http->Do(base::Context::Background(),
                          {"POST", mock_->URL() + "/api/bindings", {{"Content-Type", "application/json"}}, body});
        // A request without a reply counts as status 0 and lands in other, which must end at 0.
        int status = r ? r->status : 0;
        (status == 201 ? created : status == 409 ? dupes : other)++;
        // The lookup's answer is ignored. It is there to mix reads with the other threads' binds.
        http->Do(base::Context::Background(), {"GET", mock_->URL() + "/api/bindings/lookup?serial=" + s, {}, ""});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, kSerials);
  // 8 threads try 40 serials each, 320 binds in all: 40 must succeed and the other 40 * 7 = 280
  // must be refused as duplicates.
  EXPECT_EQ(dupes, kSerials * (kThreads - 1));
  EXPECT_EQ(other, 0);
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/api/bindings").body).size(), std::size_t{kSerials});
}

}  // namespace
}  // namespace mock
