/*
 * Exercises the binding client and its HTTP client against a recorder that keeps each request and
 * gives scripted answers, or its default answer once the script is used up. A request takes one of
 * two paths: it is answered at once, or it becomes a line in the queue file that a later Drain or
 * the replay task sends. The tests check both what went over the wire and what is left in the
 * file. Several clients on one queue file stand for separate programs, and holding back the
 * recorder's answers lets a test act while a request is on the wire.
 */
#include "binding/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/version.h"
#include "binding/queue.h"
#include "binding/recorder_test_util.h"

namespace binding {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Recorder;
using namespace std::chrono;

// A distinctive text, so that TearDown can search the captured log lines for it.
constexpr char kKey[] = "k3y-very-secret";
// The tests count on nothing listening on this loopback port, so a request fails without an answer
// instead of coming back with a status.
constexpr char kDeadEndpoint[] = "http://127.0.0.1:1";

fs::path MakeTempDir() {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("binding-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// Returns the value as it stands in the target, with percent escapes left in. For
// "/api/bindings?mode=void&reason=other" and the key "reason", the first pair does not match and
// the second gives "other". A key that is absent gives "<missing>", which tells it apart from an
// empty value.
std::string QueryValue(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  std::string rest = q == std::string::npos ? "" : target.substr(q + 1);
  std::size_t pos = 0;
  // With <= the loop also runs once for an empty query and ends through the break, while pos stays
  // within what substr accepts.
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The "=" is part of the prefix, so a key does not match a longer one that merely begins with
    // it.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "<missing>";
}

// Keeps the order and any duplicates of the target, so one comparison checks both which keys are
// sent and how they are sorted.
std::vector<std::string> QueryKeys(const std::string& target) {
  std::vector<std::string> keys;
  auto q = target.find('?');
  if (q == std::string::npos) return keys;
  std::string rest = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    keys.push_back(pair.substr(0, pair.find('=')));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return keys;
}

// Each test gets its own folder, recorder and log capture. The captured log is searched for the
// API key after each test, so a new log line that shows the key fails whichever test reaches it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    // The "agent" folder is deliberately not created here: queueing the first line has to create
    // it. Tests that need a file beforehand go through WriteQueue.
    queue_ = (dir_ / "agent" / "queue.jsonl").string();
    base::SetLogOutput([this](std::string_view line) {
      // Log lines can come from the replay task and from submitting threads at once, so logs_ is
      // only appended to under the lock.
      std::lock_guard lock(logs_mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is taken out before the fixture goes; the loop below
    // then reads logs_ without the lock.
    base::SetLogOutput(nullptr);
    for (const auto& line : logs_) EXPECT_EQ(line.find(kKey), std::string::npos) << "the key was logged: " << line;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An empty queue argument means the fixture's own file, and an interval left out means the
  // client's default. The replay task runs only in tests that call Start.
  std::unique_ptr<Client> Make(std::string endpoint, std::string key = kKey, std::string queue = "",
                               base::Duration interval = {}) {
    auto c =
        NewClient(endpoint, std::move(key), std::string(base::kAgentVersion), queue.empty() ? queue_ : queue, interval);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // A file that cannot be read gives "", the same as an empty one. Tests that care about the
  // difference also check fs::exists.
  std::string QueueText() {
    auto t = base::ReadFile(queue_);
    return t ? *t : "";
  }
  // A failed ASSERT returns only from this helper; the calling test records the failure and goes
  // on.
  void WriteQueue(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(Mkdir(queue_), text)); }
  static std::string Mkdir(const std::string& file) {
    fs::create_directories(fs::path(file).parent_path());
    return file;
  }
  // This is 14:00:01.5 UTC with an offset of -18000 seconds, five hours behind, so it is sent as
  // 09:00:01.5-05:00.
  static base::Time Paired() {
    return base::Time{sys_days(year(2025) / 3 / 4) + hours(14) + milliseconds(1500), -18000};
  }

  // The rx number is the same for each serial. One test uses "RX9" to recognise a line written by
  // this helper.
  Result SubmitOne(Client& c, std::string serial = "1234567B") {
    return c.Submit("st-1", serial, "RX9", "12345678901", "take one", "en", Paired());
  }

  fs::path dir_;
  std::string queue_;
  std::mutex logs_mu_;
  std::vector<std::string> logs_;
  Recorder rec_;
};

TEST_F(ClientTest, SubmitPostsTheDocumentedRequest) {
  for (std::string suffix : {"", "/", "///"}) {
    auto c = Make(rec_.URL() + suffix);
    Result r = SubmitOne(*c);
    EXPECT_EQ(r.outcome, Outcome::Posted);
    EXPECT_FALSE(r.error.has_value());
  }
  auto got = rec_.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& req : got) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/bindings") << "trailing slashes of the endpoint are trimmed";
    EXPECT_EQ(req.headers.find("Authorization")->second, std::string("Bearer ") + kKey);
    EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
    auto body = nlohmann::ordered_json::parse(req.body);
    // The body is parsed as ordered_json, so the keys come out in the order they were sent; plain
    // nlohmann::json would sort them and hide a change of order.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"serial", "rx_number", "ndc", "sig", "lang", "paired_at", "station_id",
                                              "agent_version"}));
    EXPECT_EQ(body["serial"], "1234567B");
    EXPECT_EQ(body["rx_number"], "RX9");
    EXPECT_EQ(body["paired_at"], "2025-03-04T09:00:01.5-05:00") << "local time with its offset";
    EXPECT_EQ(body["station_id"], "st-1");
    EXPECT_EQ(body["agent_version"], "0.10.1");
  }
  EXPECT_EQ(QueueText(), "");
  EXPECT_FALSE(fs::exists(queue_)) << "nothing on disk until something is queued";
}

// An empty key must leave the Authorization header out altogether, not send "Bearer " with nothing
// after it.
TEST_F(ClientTest, SubmitSendsLocalTimeAndNoAuthorizationWithoutKey) {
  auto c = Make(rec_.URL(), "");
  base::Time now = base::Now();
  c->Submit("st", "1234567B", "R", "N", "", "", now);
  auto got = rec_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.count("Authorization"), 0u);
  auto body = nlohmann::ordered_json::parse(got[0].body);
  EXPECT_EQ(body["paired_at"], base::FormatRFC3339Nano(now));
  EXPECT_EQ(body["sig"], "") << "empty fields are sent as empty strings";
}

// A key with a line break would end the Authorization header and add one
// of its own to every request: it never reaches a header, and the platform
// client refuses any header that holds one.
TEST_F(ClientTest, AKeyWithAControlCharacterAddsNoHeader) {
  // The key with a zero byte is given its length, 3 + 1 + 13 = 17, because a C string would end at
  // that byte. The last key holds the UTF-8 bytes of the control character U+0085.
  const std::string keys[] = {
      "k3y\r\nX-Injected: 1",     "k3y\nX-Injected: 1", "k3y\rX-Injected: 1", std::string("k3y\0X-Injected: 1", 17),
      "k3y\xC2\x85X-Injected: 1",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(base::Quote(key));
    // A recorder per key keeps rec_ untouched, so the last check of the test can require that it
    // received nothing.
    Recorder rec;
    auto c = Make(rec.URL(), key);
    SubmitOne(*c);
    auto got = rec.Requests();
    // The request itself still goes out; it is only the unusable key that is left off.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers.count("X-Injected"), 0u);
    EXPECT_EQ(got[0].headers.count("Authorization"), 0u);
  }
  // From here on the client class is bypassed: the HTTP client itself must refuse a line break in
  // a header's value and in its name, before it sends anything.
  HttpRequest req;
  req.method = "GET";
  req.url = rec_.URL() + "/api/bindings/1234567B";
  req.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
  auto resp = NewHttpClient()->Do(base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message().find("X-Injected"), std::string::npos) << "the value is not shown";
  req.headers = {{"X-Bad\r\nName", "v"}};
  EXPECT_FALSE(NewHttpClient()->Do(base::Context::Background(), req).has_value());
  EXPECT_TRUE(rec_.Requests().empty()) << "nothing was sent";
}

// A 409 is a final answer without an error. A 401 carries an error but is not queued, while the
// 400 and 500 cases are both queued.
TEST_F(ClientTest, SubmitOutcomeByStatus) {
  struct Case {
    int status;
    Outcome outcome;
    const char* error;  // "" for none
    bool queued;
  } cases[] = {
      {200, Outcome::Posted, "", false},
      {201, Outcome::Posted, "", false},
      {409, Outcome::AlreadyBound, "", false},
      {401, Outcome::KeyRejected, "submit: server returned status 401", false},
      {500, Outcome::Queued, "submit: server returned status 500", true},
      {400, Outcome::Queued, "submit: server returned status 400", true},
  };
  for (const auto& tc : cases) {
    std::error_code ec;
    // The 500 case leaves a line about the same serial. If it stayed, the 400 case would queue
    // behind it without being sent, and its scripted answer would go unused.
    fs::remove(queue_, ec);
    rec_.Script({{tc.status, ""}});
    auto c = Make(rec_.URL());
    Result r = SubmitOne(*c);
    EXPECT_EQ(r.outcome, tc.outcome) << tc.status;
    EXPECT_EQ(r.error ? r.error->message() : "", tc.error) << tc.status;
    if (tc.queued) {
      // The queued line wraps exactly the body that was just posted, so a replay sends the same
      // binding with its original time.
      EXPECT_EQ(QueueText(), EncodeBindLine(rec_.Requests().back().body) + "\n") << tc.status;
      EXPECT_EQ(c->PendingCount(), 1);
    } else {
      EXPECT_FALSE(fs::exists(queue_)) << tc.status;
    }
  }
}

TEST_F(ClientTest, NoAnswerQueuesTheBinding) {
  auto c = Make(kDeadEndpoint);
  Result r = SubmitOne(*c);
  EXPECT_EQ(r.outcome, Outcome::Queued);
  ASSERT_TRUE(r.error.has_value());
  // The reason survives the wrapping: callers can still test the error's kind although the text
  // names the operation and the URL.
  EXPECT_TRUE(r.error->Is(ErrNoAnswer));
  EXPECT_TRUE(r.error->message().starts_with("submit: POST \"http://127.0.0.1:1/api/bindings\": "))
      << r.error->message();
  EXPECT_TRUE(r.Saved());
  auto lines = SplitQueue(QueueText());
  ASSERT_EQ(lines.size(), 1u);
  QueueEntry e = ParseQueueLine(lines[0]);
  EXPECT_EQ(e.kind, QueueEntry::Kind::Bind);
  EXPECT_EQ(e.serial, "1234567B");
}

// Covers the one combination in which Saved() is false: the endpoint gives no answer and the queue
// file cannot be written. The outcome is still Queued, so a caller has to look at Saved() as well.
TEST_F(ClientTest, UnwritableQueueIsReportedAsNotSaved) {
  // A folder whose parent is a regular file cannot be created, even by root.
  std::ofstream(dir_ / "plain-file") << "x";
  std::string queue = (dir_ / "plain-file" / "agent" / "queue.jsonl").string();
  auto c = Make(kDeadEndpoint, kKey, queue);
  Result r = SubmitOne(*c);
  EXPECT_EQ(r.outcome, Outcome::Queued);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->Is(ErrNotSaved));
  EXPECT_FALSE(r.Saved());
  EXPECT_TRUE(r.error->message().starts_with("post failed and enqueue failed: ")) << r.error->message();

  Result v = c->Void("1234567B", Reason::Other, "st-1", base::Context::Background());
  EXPECT_EQ(v.outcome, Outcome::Queued);
  EXPECT_FALSE(v.Saved());
  EXPECT_TRUE(v.error->message().starts_with("void failed and enqueue failed: ")) << v.error->message();

  std::lock_guard lock(logs_mu_);
  int not_saved = 0;
  // Counts one log line for each call, the submit and the void, so a request that is lost is named
  // in the log too.
  for (const auto& l : logs_) not_saved += l.find("[queue] serial=1234567B NOT saved: ") != std::string::npos;
  EXPECT_EQ(not_saved, 2);
}

// A queue whose last line was torn by a crash: the next binding queued
// starts a line of its own and is replayed; the torn line is dropped, with a
// log line that names it.
TEST_F(ClientTest, BindingQueuedAfterATornLineIsReplayed) {
  std::string a = EncodeBindLine(R"({"serial":"A"})");
  std::string torn = R"({"op":"bind","bind":{"serial":"B","rx_num)";
  // The text ends without a line break, as a cut append would leave it. Appending straight after
  // it would merge the new binding into the torn line and lose both.
  WriteQueue(a + "\n" + torn);
  auto down = Make(kDeadEndpoint);
  ASSERT_TRUE(SubmitOne(*down, "C").Saved());
  // The torn line counts as well: A, the torn one and C.
  EXPECT_EQ(down->PendingCount(), 3);

  auto c = Make(rec_.URL());
  rec_.Script({{201, ""}, {201, ""}});
  // Drain counts lines that left the queue, not requests sent, so the dropped line is included:
  // three lines, two requests.
  EXPECT_EQ(c->Drain(), 3);
  auto got = rec_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["serial"], "A");
  EXPECT_EQ(nlohmann::json::parse(got[1].body)["serial"], "C") << "the binding queued after the torn line";
  std::lock_guard lock(logs_mu_);
  int named = 0;
  for (const auto& l : logs_) {
    named += l.find(fmt::format("[queue] {} line 2 does not decode, dropped: {}", queue_, base::Quote(torn))) !=
             std::string::npos;
  }
  EXPECT_EQ(named, 1);
}

// The disk gives out at any byte of a queue line: the binding is reported
// as not saved and leaves nothing in the file; what was saved is replayed,
// each once.
TEST_F(ClientTest, QueueWriteFailingAtAnyByteIsNotSaved) {
  auto down = Make(kDeadEndpoint);
  ASSERT_TRUE(SubmitOne(*down, "FIRST").Saved());
  std::string before = QueueText();
  for (std::size_t at = 0; at < before.size(); ++at) {
    int calls = 0;
    base::ScopedWriteFaults faults([&](std::size_t asked) -> std::optional<base::WriteFault> {
      using K = base::WriteFault::Kind;
      // The first write stops after `at` bytes and later ones fail outright. At offset 5, five
      // bytes are written before the error; at offset 0 nothing is. The min keeps the short write
      // at least one byte below what was asked, so it is never a complete one.
      if (calls++ == 0 && at > 0) return base::WriteFault{K::Short, std::min(at, asked - 1)};
      // Odd offsets report a full disk and even ones an I/O error, so both kinds are met along the
      // line.
      return base::WriteFault{at % 2 ? K::NoSpace : K::IO, 0};
    });
    // A serial of its own for each offset keeps an attempt from depending on an earlier one, and
    // would show in the final list if its line had been kept.
    Result r = SubmitOne(*down, "LOST" + std::to_string(at));
    EXPECT_EQ(r.outcome, Outcome::Queued);
    EXPECT_FALSE(r.Saved()) << "at byte " << at;
    ASSERT_EQ(QueueText(), before) << "at byte " << at;
  }
  ASSERT_TRUE(SubmitOne(*down, "LAST").Saved());

  auto c = Make(rec_.URL());
  EXPECT_EQ(c->Drain(), 2);
  std::vector<std::string> serials;
  for (const auto& r : rec_.Requests()) serials.push_back(nlohmann::json::parse(r.body)["serial"]);
  EXPECT_EQ(serials, (std::vector<std::string>{"FIRST", "LAST"}));
}

// One blocked line holds back the ones behind it, even those about other serials. C is not tried
// until B is through, which keeps the queue in its saved order.
TEST_F(ClientTest, DrainStopsAtTheFirstBlockedLineAndKeepsOrder) {
  std::string a = EncodeBindLine(R"({"serial":"A"})");
  std::string b = EncodeBindLine(R"({"serial":"B"})");
  std::string c3 = EncodeBindLine(R"({"serial":"C"})");
  WriteQueue(a + "\n" + b + "\n" + c3 + "\n");
  auto c = Make(rec_.URL());
  rec_.Script({{201, ""}, {500, ""}});
  EXPECT_EQ(c->Drain(), 1);
  EXPECT_EQ(QueueText(), b + "\n" + c3 + "\n");
  // The script is used up, so the recorder's default answer lets B and C through. B therefore
  // appears twice in the list of bodies and C once.
  EXPECT_EQ(c->Drain(), 2);
  EXPECT_EQ(QueueText(), "");
  EXPECT_EQ(c->PendingCount(), 0);
  std::vector<std::string> bodies;
  for (const auto& r : rec_.Requests()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"serial":"A"})", R"({"serial":"B"})", R"({"serial":"B"})",
                                              R"({"serial":"C"})"}));
}

// Five lines cause four requests. The bare line, S409 and the delete line are sent, S409 brings a
// lookup with it, and the text that is not JSON and the "bind" line without a binding are dropped
// without a request.
TEST_F(ClientTest, DrainReplaysEachKindOfLine) {
  DeleteRequest del{"1234567B", "void", "other", "st", "0.10.1", base::InUTC(sys_days(year(2025) / 1 / 2))};
  std::string bare = R"({"serial":"7654321X","rx_number":"1"})";
  WriteQueue("\n  " + bare + "  \n\nnot json\n" + EncodeBindLine(R"({"serial":"S409"})") + "\n\n" +
             EncodeDeleteLine(del) + "\n" + R"({"op":"bind"})" + "\n");
  // The last 404 answers the delete: a serial that is no longer bound leaves nothing to undo, so
  // that line goes as well.
  auto c = Make(rec_.URL());
  EXPECT_EQ(c->PendingCount(), 5) << "blank lines do not count";
  // The 409 is followed by a lookup of the serial (404: not in the registry).
  rec_.Script({{201, ""}, {409, ""}, {404, ""}, {404, ""}});
  EXPECT_EQ(c->Drain(), 5);
  EXPECT_EQ(QueueText(), "");
  auto got = rec_.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  // The spaces around the line in the file are not part of the body.
  EXPECT_EQ(got[0].body, bare) << "a line without op is posted whole";
  EXPECT_EQ(got[1].body, R"({"serial":"S409"})");
  EXPECT_EQ(got[2].method, "GET");
  // Whoever reads the log learns that a queued link was refused.
  {
    std::lock_guard lock(logs_mu_);
    EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                            [](const std::string& l) {
                              return l.find(
                                         "[dupe] server rejected queued serial=S409 rx=\"\" (already bound, to a "
                                         "fill the cloud did not name); removed from the queue") != std::string::npos;
                            }),
              1);
  }
  EXPECT_EQ(got[3].method, "DELETE");
  // The query is sorted by key and the colons of the time are escaped. The time is the one stored
  // in the line, not that of the replay.
  EXPECT_EQ(got[3].target,
            "/api/bindings?agent_version=0.10.1&mode=void&reason=other&requested_at=2025-01-02T00%3A00%3A00Z"
            "&serial=1234567B&station_id=st");
  EXPECT_TRUE(got[3].body.empty());
}

// A queued link the cloud refuses on replay is a warning for the screen
// unless the cloud has the serial on the same fill (a link made before whose
// answer was lost). It is reported once its line is out of the file.
TEST_F(ClientTest, AReplayRefusalIsReportedUnlessItIsARepeat) {
  struct Case {
    std::string name;
    int lookup;
    std::string lookup_body;
    bool refused;
    std::string bound_rx;
  };
  const Case cases[] = {
      {"the same fill: a repeat", 200, R"({"bound":true,"binding":{"serial":"K7M2P9QX","rx_number":"RX77"}})", false,
       ""},
      {"another fill", 200, R"({"bound":true,"binding":{"serial":"K7M2P9QX","rx_number":"RX12"}})", true, "RX12"},
      {"voided meanwhile", 200, R"({"bound":false})", true, ""},
      {"the lookup not answered", 503, "", true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WriteQueue(EncodeBindLine(R"({"serial":"K7M2P9QX","rx_number":"RX77"})") + "\n");
    auto c = Make(rec_.URL());
    std::vector<Refusal> got;
    // The callback checks the file at the moment it runs. Reporting before the rewrite could
    // announce the same line again in the next pass if that rewrite failed.
    c->OnRefused([&](const Refusal& r) {
      EXPECT_EQ(QueueText(), "") << "reported only once the line is out of the queue";
      got.push_back(r);
    });
    rec_.Script({{409, ""}, {k.lookup, k.lookup_body}});
    // The line leaves the queue in all four cases; only the report differs.
    EXPECT_EQ(c->Drain(), 1);
    EXPECT_EQ(QueueText(), "");
    ASSERT_EQ(got.size(), k.refused ? 1u : 0u);
    if (k.refused) {
      EXPECT_EQ(got[0].serial, "K7M2P9QX");
      EXPECT_EQ(got[0].rx, "RX77");
      EXPECT_EQ(got[0].bound_rx, k.bound_rx);
    }
  }
}

// A direct submit answered 401 goes back to its caller and is not queued, but a replayed line has
// no caller to tell. It stays, so a later pass can send it.
TEST_F(ClientTest, ReplayAnswered401StaysQueued) {
  std::string line = EncodeBindLine(R"({"serial":"A"})");
  WriteQueue(line + "\n");
  auto c = Make(rec_.URL());
  rec_.Script({{401, ""}});
  EXPECT_EQ(c->Drain(), 0);
  EXPECT_EQ(QueueText(), line + "\n");
}

TEST_F(ClientTest, MissingQueueFile) {
  auto c = Make(rec_.URL());
  EXPECT_EQ(c->PendingCount(), 0);
  EXPECT_EQ(c->Drain(), 0);
  EXPECT_FALSE(fs::exists(queue_));
  EXPECT_TRUE(rec_.Requests().empty());
}

// A bound answer without a usable binding object counts as not bound. An empty serial in the
// answer is filled in with the one asked for, and one that differs only in case is accepted and
// returned as it came.
TEST_F(ClientTest, LookupAnswers) {
  struct Case {
    int status;
    const char* body;
    const base::ErrorKind* kind;  // nullptr: a binding comes back
    const char* message;          // error text, or the binding's serial
  } cases[] = {
      {404, R"({"error":"unknown_serial"})", &ErrNotInRegistry, "binding: serial is not in the registry: 1234567B"},
      {401, "", &ErrKeyRejected, "binding: API key rejected by the endpoint"},
      {500, "", &ErrUnreachable, "binding: cannot reach the endpoint: server returned status 500"},
      {200, "nope", &ErrUnreachable, "binding: cannot reach the endpoint: decode lookup response: not a JSON object"},
      {200, R"({"ok":true,"bound":false})", &ErrNotBound, "binding: serial is not currently bound: 1234567B"},
      {200, R"({"ok":true,"bound":true})", &ErrNotBound, "binding: serial is not currently bound: 1234567B"},
      {200, R"({"ok":true,"bound":true,"binding":null})", &ErrNotBound,
       "binding: serial is not currently bound: 1234567B"},
      {200, R"({"bound":true,"binding":{"serial":"","rx_number":"R7","paired_at":"2025-03-04T09:15:02-05:00"}})",
       nullptr, "1234567B"},
      {200, R"({"bound":true,"binding":{"serial":"1234567b","rx_number":"R7"}})", nullptr, "1234567b"},
      // An answer about another vial is refused: the station would show
      // another patient's fill as this vial's.
      {200, R"({"bound":true,"binding":{"serial":"ABCDEFGH","rx_number":"R7"}})", &ErrUnreachable,
       "binding: cannot reach the endpoint: decode lookup response: the binding is for serial \"ABCDEFGH\", not "
       "1234567B"},
  };
  auto c = Make(rec_.URL());
  for (const auto& tc : cases) {
    rec_.Script({{tc.status, tc.body}});
    auto got = c->Lookup(base::Context::Background(), "1234567B");
    if (tc.kind == nullptr) {
      ASSERT_TRUE(got.has_value()) << tc.body << ": " << got.error().message();
      EXPECT_EQ(got->serial, tc.message);
      EXPECT_EQ(got->rx_number, "R7");
    } else {
      ASSERT_FALSE(got.has_value()) << tc.body;
      EXPECT_TRUE(got.error().Is(*tc.kind)) << got.error().message();
      EXPECT_EQ(got.error().message(), tc.message);
    }
  }
  auto reqs = rec_.Requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/bindings/lookup?serial=1234567B");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, std::string("Bearer ") + kKey);
  // The lookup carries its input in the query and has no body, so no Content-Type is sent.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 0u);
}

TEST_F(ClientTest, LookupWithoutAnswerAndCancelled) {
  auto dead = Make(kDeadEndpoint);
  auto got = dead->Lookup(base::Context::Background(), "1234567B");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrUnreachable));
  // The error has two kinds at once: the lookup's own ErrUnreachable and the transport's reason
  // beneath it.
  EXPECT_TRUE(got.error().Is(ErrNoAnswer));
  EXPECT_TRUE(got.error().message().starts_with("binding: cannot reach the endpoint: GET ")) << got.error().message();

  rec_.Hang();
  auto c = Make(rec_.URL());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto start = steady_clock::now();
  std::thread canceller([&] {
    // Waits until the request has arrived, so the cancellation hits a lookup in progress and not
    // one that has yet to start.
    rec_.WaitFor(1);
    ctx.Cancel();
  });
  got = c->Lookup(ctx, "1234567B");
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrUnreachable));
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().message();
  // The default HTTP limit is 10 seconds, so an end within 5 can only come from the cancellation.
  EXPECT_LT(steady_clock::now() - start, seconds(5)) << "cancellation ends the request, not its time limit";
  rec_.Release();
}

TEST_F(ClientTest, HttpClientTimeLimit) {
  rec_.Hang();
  auto http = NewHttpClient(milliseconds(300));
  auto got = http->Do(base::Context::Background(), HttpRequest{"GET", rec_.URL() + "/x", {}, ""});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoAnswer));
  // A time limit and a cancellation must stay distinguishable, although neither brings an answer.
  EXPECT_FALSE(got.error().Is(base::ErrCanceled));
  rec_.Release();

  // The same client is used again after the timeout and must still work. A status such as 418 is
  // an ordinary result here; only the lack of an answer is an error.
  rec_.Script({{418, R"({"a":1})"}});
  got = http->Do(base::Context::Background(), HttpRequest{"PUT", rec_.URL() + "/y", {{"X-Test", "1"}}, "hello"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 418);
  EXPECT_EQ(got->body, R"({"a":1})");
  EXPECT_EQ(got->Header("content-type"), "application/json");
  auto last = rec_.Requests().back();
  EXPECT_EQ(last.method, "PUT");
  EXPECT_EQ(last.body, "hello");
  EXPECT_EQ(last.headers.find("X-Test")->second, "1");
}

// 204 and 304 answers carry no body even when the server names a length.
TEST_F(ClientTest, HttpClientAnswersThatCarryNoBody) {
  // The short limit matters: a client that waited for the named length would run into it and
  // return an error instead of the status.
  auto http = NewHttpClient(seconds(5));
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    rec_.Script({{status, R"({"ok":true})"}});
    auto got = http->Do(base::Context::Background(), HttpRequest{"POST", rec_.URL() + "/api/heartbeat", {}, "{}"});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, "");
  }
}

TEST_F(ClientTest, ReleaseAndVoid) {
  auto c = Make(rec_.URL());
  rec_.Script({{200, R"({"ok":true})"}});
  Result r = c->Release("1234567B", Reason::WrongDrug, "st-1", base::Context::Background());
  EXPECT_EQ(r.outcome, Outcome::Deleted);
  EXPECT_FALSE(r.error.has_value());
  auto req = rec_.Requests().back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.path, "/api/bindings");
  EXPECT_EQ(QueryKeys(req.target),
            (std::vector<std::string>{"agent_version", "mode", "reason", "requested_at", "serial", "station_id"}));
  EXPECT_EQ(QueryValue(req.target, "mode"), "release");
  EXPECT_EQ(QueryValue(req.target, "reason"), "wrong_drug");
  EXPECT_EQ(QueryValue(req.target, "agent_version"), "0.10.1");
  // The time of a release is sent in UTC and in whole seconds, unlike paired_at, which keeps the
  // local offset and its fraction.
  EXPECT_TRUE(QueryValue(req.target, "requested_at").ends_with("Z")) << req.target;
  EXPECT_EQ(QueryValue(req.target, "requested_at").find('.'), std::string::npos) << "whole seconds";
  EXPECT_EQ(req.headers.count("Content-Type"), 0u);

  rec_.Script({{404, ""}, {401, ""}});
  EXPECT_EQ(c->Void("1234567B", Reason::Other, "st-1", base::Context::Background()).outcome, Outcome::NotBound);
  Result rejected = c->Release("1234567B", Reason::Other, "st-1", base::Context::Background());
  EXPECT_EQ(rejected.outcome, Outcome::KeyRejected);
  EXPECT_EQ(rejected.error->message(), "release: server returned status 401");
  // Deleted, NotBound and KeyRejected are all answers from the service, so none of them leaves a
  // line to replay.
  EXPECT_FALSE(fs::exists(queue_));
}

// The time of the request is fixed at the first attempt and stored in the queue line, so both
// requests have the same target and the service learns when the void was asked for, not when it
// got through.
TEST_F(ClientTest, FailedVoidIsQueuedAndReplayedWithItsFirstTime) {
  auto c = Make(rec_.URL());
  rec_.Script({{500, ""}});
  Result r = c->Void("1234567B", Reason::DamagedLabel, "st-1", base::Context::Background());
  EXPECT_EQ(r.outcome, Outcome::Queued);
  EXPECT_EQ(r.error->message(), "void: server returned status 500");
  auto lines = SplitQueue(QueueText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseQueueLine(lines[0]).kind, QueueEntry::Kind::Delete);

  rec_.Script({{404, R"({"error":"not_bound"})"}});
  EXPECT_EQ(c->Drain(), 1) << "a void of a serial the service no longer has leaves the queue";
  EXPECT_EQ(QueueText(), "");
  auto reqs = rec_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, reqs[1].target) << "the replay carries the time of the first attempt";
}

TEST_F(ClientTest, RequestsAboutAQueuedSerialWaitBehindIt) {
  auto down = Make(kDeadEndpoint);
  EXPECT_EQ(SubmitOne(*down).outcome, Outcome::Queued);

  auto up = Make(rec_.URL());  // a fresh client learns what the file holds
  // The serial is given in lower case on purpose: it must still be matched with the queued
  // 1234567B.
  Result rel = up->Release("1234567b", Reason::Other, "st-1", base::Context::Background());
  EXPECT_EQ(rel.outcome, Outcome::Queued);
  ASSERT_TRUE(rel.error.has_value());
  EXPECT_TRUE(rel.error->Is(ErrQueuedBehind));
  Result again = SubmitOne(*up);
  EXPECT_EQ(again.outcome, Outcome::Queued) << "a new binding must not overtake the queued release";
  EXPECT_EQ(SubmitOne(*up, "7654321X").outcome, Outcome::Posted) << "other serials go straight out";
  // That one request is the binding of 7654321X; the release and the second binding went into the
  // file unsent.
  EXPECT_EQ(rec_.Requests().size(), 1u);

  // The pass sends bind, release, bind in the order they were made. In any other order the serial
  // could end up released although it was bound last.
  EXPECT_EQ(up->Drain(), 3);
  auto reqs = rec_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(SubmitOne(*up, "1234567B").outcome, Outcome::Posted) << "an empty queue holds nothing back";
}

TEST_F(ClientTest, ReplayTaskDrainsOnItsInterval) {
  WriteQueue(EncodeBindLine(R"({"serial":"A"})") + "\n");
  auto c = Make(rec_.URL(), kKey, "", milliseconds(20));
  c->Start();
  ASSERT_TRUE(rec_.WaitFor(1));
  // The pass ends once the answer is in; Stop would cut it short.
  for (int i = 0; i < 1000 && c->PendingCount() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  c->Stop();
  // The second call checks that stopping a client already stopped is harmless.
  c->Stop();
  EXPECT_EQ(QueueText(), "");
  EXPECT_EQ(c->PendingCount(), 0);
}

// A replay pass waiting on a slow cloud holds up neither an append nor the
// count: a request about a serial whose line is on the wire queues behind it
// at once, and stays queued after the pass.
TEST_F(ClientTest, AReplayOnTheWireHoldsUpNeitherAppendsNorTheCount) {
  WriteQueue(EncodeBindLine(R"({"serial":"1234567B"})") + "\n");
  auto c = Make(rec_.URL());
  rec_.Hang();
  // A jthread joins when it is destroyed, so an ASSERT that returns early does not end the process
  // through an unjoined thread.
  std::jthread pass([&] { EXPECT_EQ(c->Drain(), 1); });
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(c->PendingCount(), 1);
  Result r = SubmitOne(*c, "1234567B");
  EXPECT_EQ(r.outcome, Outcome::Queued);
  EXPECT_TRUE(r.error && r.error->Is(ErrQueuedBehind));
  EXPECT_EQ(c->PendingCount(), 2);
  rec_.Release();
  pass.join();
  // The rewrite takes out only the line that was sent; dropping everything in the file would lose
  // the binding appended meanwhile.
  EXPECT_EQ(c->PendingCount(), 1);
  auto lines = SplitQueue(QueueText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("RX9"), std::string::npos) << "the line appended during the pass stays";
  EXPECT_EQ(rec_.Requests().size(), 1u) << "nothing was sent ahead of its turn";
}

// Stop ends a replay pass that waits on the cloud; the line it was sending
// stays in the queue.
TEST_F(ClientTest, StopEndsAReplayThatWaitsOnTheCloud) {
  WriteQueue(EncodeBindLine(R"({"serial":"1234567B"})") + "\n");
  auto c = Make(rec_.URL(), kKey, "", milliseconds(5));
  rec_.Hang();
  c->Start();
  ASSERT_TRUE(rec_.WaitFor(1));
  // Stop runs on another thread so that the test can give up waiting for it. The recorder is let
  // go before get(), so even a Stop that did wait for the cloud can finish.
  auto stopped = std::async(std::launch::async, [&] { c->Stop(); });
  EXPECT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready) << "Stop waited for the cloud";
  rec_.Release();
  stopped.get();
  // A request cut off by Stop has no known result, so its line is kept and sent again later.
  EXPECT_EQ(c->PendingCount(), 1);
  EXPECT_EQ(SplitQueue(QueueText()).size(), 1u);
}

// Each pass that sends something says how many lines it leaves; a pass that
// sends nothing says nothing.
TEST_F(ClientTest, AReplayPassSaysWhatItLeavesWaiting) {
  WriteQueue(EncodeBindLine(R"({"serial":"A"})") + "\n" + EncodeBindLine(R"({"serial":"B"})") + "\n");
  auto c = Make(rec_.URL());
  std::vector<int> said;
  c->OnReplayed([&](int pending) { said.push_back(pending); });
  // The first pass sends A and is blocked at B, leaving 1. The second is blocked at once and
  // reports nothing. The third sends B and reports 0.
  rec_.Script({{201, ""}, {500, ""}, {500, ""}, {201, ""}});
  EXPECT_EQ(c->Drain(), 1);
  EXPECT_EQ(c->Drain(), 0);
  EXPECT_EQ(c->Drain(), 1);
  EXPECT_EQ(said, (std::vector<int>{1, 0}));
}

// Each client below stands for a program of its own on the same queue file
// (the station and a console session): nothing about the queue is kept
// between them but the file and its lock files.
TEST_F(ClientTest, WhatAnotherProgramQueuedHoldsBackRequestsAboutItsSerials) {
  auto here = Make(rec_.URL());
  auto there = Make(kDeadEndpoint);
  // This first look matters: the client now remembers an empty queue and has to notice by itself
  // that the file has changed.
  EXPECT_FALSE(here->QueuedAhead("1234567B"));
  EXPECT_EQ(here->PendingCount(), 0);
  ASSERT_TRUE(SubmitOne(*there, "1234567B").Saved());
  EXPECT_TRUE(here->QueuedAhead("1234567b")) << "seen without a restart";
  EXPECT_EQ(here->PendingCount(), 1);
  Result r = here->Release("1234567B", Reason::Other, "st-1", base::Context::Background());
  EXPECT_TRUE(r.error && r.error->Is(ErrQueuedBehind));
  EXPECT_TRUE(rec_.Requests().empty()) << "the release did not overtake the other program's binding";

  EXPECT_EQ(there->PendingCount(), 2) << "and the other program sees the release";
  auto third = Make(rec_.URL());
  EXPECT_EQ(third->Drain(), 2);
  // After a third client's rewrite, the other two must also forget the serials they had read
  // earlier, or they would go on holding requests back.
  EXPECT_FALSE(here->QueuedAhead("1234567B"));
  EXPECT_EQ(here->PendingCount(), 0);
  EXPECT_EQ(there->PendingCount(), 0);
}

// Two programs replay one queue at once: the second pass leaves the lines to
// the first instead of sending them too, and says so; an append made while
// the first is on the wire is neither lost nor sent twice.
TEST_F(ClientTest, TwoReplaysAtOnceSendEachLineOnce) {
  WriteQueue(EncodeBindLine(R"({"serial":"A"})") + "\n" + EncodeBindLine(R"({"serial":"B"})") + "\n");
  auto first = Make(rec_.URL());
  auto second = Make(rec_.URL());
  auto down = Make(kDeadEndpoint);
  rec_.Hang();
  std::jthread pass([&] { EXPECT_EQ(first->Drain(), 2); });
  ASSERT_TRUE(rec_.WaitFor(1));
  // Returns at once with 0, because the first client holds the replay lock for its whole pass,
  // sends included.
  EXPECT_EQ(second->Drain(), 0);
  // An append needs only the queue lock, so it succeeds while the first pass waits. C arrives
  // after that pass read the file, so it is left for the next one.
  ASSERT_TRUE(SubmitOne(*down, "C").Saved());
  rec_.Release();
  pass.join();
  EXPECT_EQ(second->Drain(), 1);
  std::vector<std::string> serials;
  for (const auto& r : rec_.Requests()) serials.push_back(nlohmann::json::parse(r.body)["serial"]);
  EXPECT_EQ(serials, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(QueueText(), "");
  std::lock_guard lock(logs_mu_);
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [&](const std::string& l) {
                            return l.find(fmt::format("[queue] another program is sending the lines of {} now; "
                                                      "this replay pass leaves them to it",
                                                      queue_)) != std::string::npos;
                          }),
            1);
}

// A rewrite of the queue cut short by a crash leaves its temporary file: the
// next start removes it, and says so; the queue itself is kept.
TEST_F(ClientTest, TheStartRemovesWhatACutShortRewriteLeft) {
  std::string line = EncodeBindLine(R"({"serial":"A"})") + "\n";
  WriteQueue(line);
  std::string leftover = queue_ + ".tmp-Xy12Ab";
  std::ofstream(leftover, std::ios::binary) << line.substr(0, 10);
  // With an interval of an hour no pass comes between Start and Stop, so the queue's own line must
  // still be there afterwards.
  auto c = Make(rec_.URL(), kKey, "", hours(1));
  c->Start();
  c->Stop();
  // Checked after Stop, which waits for the replay task, so the removal is not still under way.
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(QueueText(), line);
  std::lock_guard lock(logs_mu_);
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [&](const std::string& l) {
                            return l.find(fmt::format("[queue] removed {}, left by a rewrite", leftover)) !=
                                   std::string::npos;
                          }),
            1);
}

// Appends from four threads race with passes that run every millisecond. Since the recorder
// answers 500, no line may leave, and 4 x 10 = 40 must be in the file at the end.
TEST_F(ClientTest, ConcurrentSubmitsAndDrainsLoseNothing) {
  rec_.SetDefault({500, ""});
  auto c = Make(rec_.URL(), kKey, "", milliseconds(1));
  c->Start();
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Serials such as S0-0 and S3-9 are all different, so each submit is tried on the wire first
      // instead of queueing behind another.
      for (int i = 0; i < kEach; ++i) SubmitOne(*c, fmt::format("S{}-{}", t, i));
    });
  }
  for (auto& t : threads) t.join();
  c->Stop();
  EXPECT_EQ(c->PendingCount(), kThreads * kEach);
  // Changed only once the replay task has stopped, so the Drain that follows is the only sender
  // and must account for all 40 lines.
  rec_.SetDefault({201, ""});
  EXPECT_EQ(c->Drain(), kThreads * kEach);
  EXPECT_EQ(c->PendingCount(), 0);
}

}  // namespace
}  // namespace binding
