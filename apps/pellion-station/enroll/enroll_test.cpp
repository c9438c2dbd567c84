#include "enroll/enroll.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/file.h"
#include "base/log.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The station's key in every answer: a marker that appears nowhere else, so
// finding it in any output means the key leaked.
constexpr std::string_view kKeyMarker = "KEYMARK-7f3a91c2e4d8b605";

std::string settingsBody(std::string_view key = kKeyMarker) {
  return fmt::format(R"({{"endpoint": "https://api.example.test", "api_key": "{}", "station_id": "front-2",
  "sim": true, "pharmacy_name": "Elm Street"}})",
                     key);
}

// A stand-in enrollment portal on loopback: each setup code has its answer;
// a code may also be held until the test ends.
class Portal {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    bool hold = false;  // no answer until the portal is stopped
    bool cut = false;   // the body is announced longer than it is, and the connection closed after it
  };

  Portal() {
    server_.set_keep_alive_max_count(1);
    server_.Get(R"(/api/setup/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::unique_lock lock(mu_);
        requests_.push_back(req);
        auto it = answers_.find(req.matches[1]);
        a = it == answers_.end() ? Answer{404, R"({"error":"unknown code"})"} : it->second;
        if (a.hold) cv_.wait(lock, [this] { return stopping_; });
      }
      res.status = a.status;
      if (a.cut) {
        res.set_content_provider(a.body.size() + 100, a.type,
                                 [body = a.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;  // closes the connection part way
                                 });
        return;
      }
      res.set_content(a.body, a.type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Portal() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& code, Answer a) {
    std::lock_guard lock(mu_);
    answers_[code] = std::move(a);
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<httplib::Request> requests_;
};

// An HTTP client that must not be used: proves a refusal came before any
// network access.
class NoNetwork final : public binding::HttpClient {
 public:
  base::Expected<binding::HttpResponse> Do(const base::Context&, const binding::HttpRequest& req) override {
    ADD_FAILURE() << "network access to " << req.url;
    return base::Failf("no network");
  }
};

class EnrollTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / fmt::format("pellion-enroll-{}-{}", testing::UnitTest::GetInstance()->random_seed(),
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += std::string(line) + "\n";
    });
    env_.now = [] { return base::Time{base::SysTime(std::chrono::sys_days(2026y / 3 / 4) + 9h + 15min + 2s), 0}; };
  }
  void TearDown() override {
    base::SetLogOutput(nullptr);
    fs::remove_all(dir_);
  }

  struct Run {
    int exit;
    std::string out, err;
  };
  Run enroll(std::vector<std::string> args) {
    std::ostringstream out, err;
    int rc = enrollCommand(args, env_, out, err);
    Run r{rc, out.str(), err.str()};
    std::lock_guard lock(logMu_);
    EXPECT_EQ(r.out.find(kKeyMarker), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKeyMarker), std::string::npos) << r.err;
    EXPECT_EQ(log_.find(kKeyMarker), std::string::npos) << log_;
    return r;
  }
  std::string target() const { return (dir_ / "pellion-agent.json").string(); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  EnrollEnv env_;
  Portal portal_;
  std::mutex logMu_;
  std::string log_;
};

TEST(SetupCode, IsNormalisedAndChecked) {
  struct Case {
    std::string in;
    std::string code;  // empty: a failure with this sentence
    std::string sentence;
  };
  const Case cases[] = {
      {"  5gxs 5mat ", "5GXS5MAT", ""},
      {"5GXS-5MAT", "5GXS5MAT", ""},
      {"\t5g-x-s-5-m-a-t\t", "5GXS5MAT", ""},
      {"", "", "No setup code was given. Open the Corvane portal, choose this station, and it will show you one."},
      {" - ", "", "No setup code was given. Open the Corvane portal, choose this station, and it will show you one."},
      {"5GXS-5MA", "", "A setup code is 8 characters, like 5GXS-5MAT. That one has 7."},
      {"5GXS-5MA0", "",
       "\"0\" is not part of a setup code. They never contain the letters I, L or O, or the digits 0 "
       "or 1, so that one is probably a misread."},
      {"5GXS-IMAT", "",
       "\"I\" is not part of a setup code. They never contain the letters I, L or O, or the digits 0 "
       "or 1, so that one is probably a misread."},
      // Only ASCII letters are raised; é counts as one character.
      {"5GXS-5MAé", "",
       "\"é\" is not part of a setup code. They never contain the letters I, L or O, or the digits 0 "
       "or 1, so that one is probably a misread."},
  };
  for (const Case& c : cases) {
    auto got = normalizeSetupCode(c.in);
    if (!c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().msg;
      EXPECT_EQ(*got, c.code);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().exit, 2);
      EXPECT_EQ(got.error().msg, c.sentence);
    }
  }
}

TEST(SetupURL, AcceptsHttpsAndLoopbackOnly) {
  struct Case {
    std::string endpoint;
    std::string url;  // empty: a failure with this sentence
    std::string sentence;
  };
  const Case cases[] = {
      {"https://portal.example.com", "https://portal.example.com/api/setup/5GXS5MAT", ""},
      {" https://portal.example.com/ ", "https://portal.example.com/api/setup/5GXS5MAT", ""},
      {"https://portal.example.com/enroll/", "https://portal.example.com/enroll/api/setup/5GXS5MAT", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/setup/5GXS5MAT", ""},
      {"http://localhost:9/", "http://localhost:9/api/setup/5GXS5MAT", ""},
      {"http://[::1]:9", "http://[::1]:9/api/setup/5GXS5MAT", ""},
      {"ftp://portal.example", "", "\"ftp://portal.example\" has no https:// on the front of it."},
      {"portal.example.com", "", "\"portal.example.com\" has no https:// on the front of it."},
      {"https://", "", "\"https://\" does not name a server."},
      {"  ", "", "No portal address was given. Leave --endpoint off to use " + std::string(defaultPortal()) + "."},
      {"https://portal.example.com:80x", "",
       "\"https://portal.example.com:80x\" is not an address this can fetch from: invalid port \":80x\" after host"},
      {"https://portal\x01.example", "",
       "\"https://portal\\x01.example\" is not an address this can fetch from: invalid control character in URL"},
      {"http://portal.example.com", "",
       "\"http://portal.example.com\" is a plain http:// address, and the settings file carries this station's key. "
       "Use the portal's https:// address. Nothing was fetched."},
      {"http://127.example.com", "",
       "\"http://127.example.com\" is a plain http:// address, and the settings file carries this station's key. Use "
       "the portal's https:// address. Nothing was fetched."},
      {"http://10.0.0.5", "",
       "\"http://10.0.0.5\" is a plain http:// address, and the settings file carries this station's key. Use the "
       "portal's https:// address. Nothing was fetched."},
      // The loopback exception must not be borrowed by another host.
      {"http://evil.example\\@127.0.0.1", "",
       "\"http://evil.example\\\\@127.0.0.1\" is not an address this can fetch from: a backslash has no place in an "
       "address"},
      {"https://portal.example.com/x y", "",
       "\"https://portal.example.com/x y\" is not an address this can fetch from: a space has no place in an "
       "address; write it as %20"},
      {"http://evil.example@127.0.0.1:8080", "",
       "\"http://evil.example@127.0.0.1:8080\" is not an address this can fetch from: a user name before the server "
       "is not accepted"},
      {"https://user:secret@portal.example.com", "",
       "\"https://user:secret@portal.example.com\" is not an address this can fetch from: a user name before the "
       "server is not accepted"},
  };
  for (const Case& c : cases) {
    auto got = setupURL(c.endpoint, "5GXS5MAT");
    if (!c.url.empty()) {
      ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().msg;
      EXPECT_EQ(*got, c.url);
    } else {
      ASSERT_FALSE(got.has_value()) << c.endpoint;
      EXPECT_EQ(got.error().exit, 2) << c.endpoint;
      EXPECT_EQ(got.error().msg, c.sentence);
    }
  }
  EXPECT_TRUE(setupURL(defaultPortal(), "5GXS5MAT").has_value()) << "the build's portal must be usable";
}

TEST_F(EnrollTest, PlainHttpToAnotherHostIsRefusedBeforeAnyConnection) {
  env_.http = std::make_shared<NoNetwork>();
  Run r = enroll({"--code", "5GXS-5MAT", "--endpoint", "http://portal.example.com", "--out", target()});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("is a plain http:// address"), std::string::npos) << r.err;
  EXPECT_TRUE(files().empty());
}

TEST_F(EnrollTest, WritesThePortalsFileByteForByteAndReports) {
  std::string body = settingsBody();
  portal_.Set("5GXS5MAT", {200, body});
  Run r = enroll({"--code", " 5gxs 5mat ", "--endpoint", portal_.URL() + "/", "--out", target()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(*base::ReadFile(target()), body);
  EXPECT_EQ(files(), std::vector<std::string>{"pellion-agent.json"});
#ifndef _WIN32
  EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(r.out,
            "This station is enrolled.\n"
            "  settings  " +
                target() +
                "\n"
                "  endpoint  https://api.example.test\n"
                "  station   front-2\n"
                "\n"
                "Start Corvane Station, scan a fill label, then scan the barcode on one of\n"
                "the stickers: the screen should say the vial is linked.\n");
  EXPECT_EQ(r.err, "");

  auto reqs = portal_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/setup/5GXS5MAT");
  EXPECT_EQ(reqs[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(reqs[0].get_header_value("User-Agent"), "pellion-agent/0.10.1 enroll");
}

// The Start menu entry runs the command without --code: it asks for the
// code on standard input; at the end of that input nothing is fetched.
TEST_F(EnrollTest, WithoutCodeTheCodeIsAskedFor) {
  std::string body = settingsBody();
  portal_.Set("5GXS5MAT", {200, body});
  std::istringstream typed("5gxs-5mat\r\n");
  env_.in = &typed;
  Run r = enroll({"--endpoint", portal_.URL(), "--out", target()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("Type the setup code the Corvane portal shows for this station (like 5GXS-5MAT),\n"
                        "then press Enter: \nThis station is enrolled.\n"))
      << r.out;
  EXPECT_EQ(*base::ReadFile(target()), body);

  std::istringstream nothing("");
  env_.in = &nothing;
  env_.http = std::make_shared<NoNetwork>();
  Run none = enroll({"--out", target() + ".2"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_EQ(none.err,
            "No setup code was given. Open the Corvane portal, choose this station, and it will show you one.\n");
}

TEST_F(EnrollTest, EnrollingAgainKeepsTheOlderFileBesideTheNewOne) {
  std::string first = settingsBody("KEYMARK-7f3a91c2e4d8b605-first");
  std::string second = settingsBody();
  portal_.Set("5GXS5MAT", {200, first});
  portal_.Set("ABCD2345", {200, second});
  ASSERT_EQ(enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL(), "--out", target()}).exit, 0);
#ifndef _WIN32
  // Opened up by hand since: the new file and the copy of the old one both
  // hold a key, and are the owner's alone again.
  fs::permissions(target(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  Run r = enroll({"--code", "ABCD-2345", "--endpoint", portal_.URL(), "--out", target()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(*base::ReadFile(target()), second);
#ifndef _WIN32
  for (const fs::path& p : {fs::path(target()), dir_ / "pellion-agent-replaced-20260304-091502.json"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
#endif
  EXPECT_EQ(*base::ReadFile((dir_ / "pellion-agent-replaced-20260304-091502.json").string()), first);
  EXPECT_EQ(files(), (std::vector<std::string>{"pellion-agent-replaced-20260304-091502.json", "pellion-agent.json"}));
  EXPECT_NE(r.out.find("\n\nThe settings this station was using before are kept in the same\n"
                       "folder as pellion-agent-replaced-20260304-091502.json.\n\nStart Corvane Station"),
            std::string::npos)
      << r.out;

  // A third time in the same second: the earlier backup is not overwritten.
  portal_.Set("WXYZ6789", {200, settingsBody("KEYMARK-7f3a91c2e4d8b605-third")});
  r = enroll({"--code", "WXYZ6789", "--endpoint", portal_.URL(), "--out", target()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(*base::ReadFile((dir_ / "pellion-agent-replaced-20260304-091502.json").string()), first);
  EXPECT_EQ(*base::ReadFile((dir_ / "pellion-agent-replaced-20260304-091502-2.json").string()), second);
  EXPECT_NE(r.out.find("folder as pellion-agent-replaced-20260304-091502-2.json."), std::string::npos) << r.out;
}

TEST_F(EnrollTest, EveryPortalFailureHasItsSentenceAndCodeAndWritesNothing) {
  std::string big = R"({"endpoint":"https://api.example.test","api_key":")" + std::string(kKeyMarker) + R"(","pad":")" +
                    std::string(kMaxSettingsBody, 'x') + "\"}";
  portal_.Set("AAAA2222", {429, "slow down"});
  portal_.Set("BBBB3333", {500, "oops"});
  portal_.Set("CCCC4444", {200, "<html><body><form>Sign in to the hotel network</form></body></html>", "text/html"});
  portal_.Set("DDDD5555", {200, big});
  portal_.Set("EEEE6666", {200, R"({"endpoint":"https://api.example.test","station_id":"x"})"});
  portal_.Set("FFFF7777", {200, R"({"api_key":")" + std::string(kKeyMarker) + R"(","endpoint":"  "})"});
  portal_.Set("GGGG8888", {200, R"({"api_key":")" + std::string(kKeyMarker) + R"(","endpoint":42})"});
  portal_.Set("HHHH9999", {200, "", "application/json", true});
  portal_.Set("JJJJ2345", {302, ""});
  struct Case {
    std::string code;
    int exit;
    std::string sentence;
  };
  const std::string notSettings =
      "The portal did not answer with a settings file. Nothing was written. This usually means the address is wrong, "
      "or a network here is putting a login page in the way.";
  const Case cases[] = {
      {"KKKK2345", 2,
       "That setup code was not recognized, or it has already been used or expired. Get a fresh one from the "
       "portal."},
      {"AAAA2222", 3, "Too many attempts, wait a minute."},
      {"BBBB3333", 3,
       "The portal answered 500, which this station does not know what to do with. Try again in a minute; if it "
       "keeps happening the portal is having trouble, not this PC."},
      {"JJJJ2345", 3,
       "The portal answered 302, which this station does not know what to do with. Try again in a minute; if it "
       "keeps happening the portal is having trouble, not this PC."},
      {"CCCC4444", 3, notSettings},
      {"DDDD5555", 3, notSettings},
      {"GGGG8888", 3, notSettings},
      {"EEEE6666", 3,
       "The settings file the portal sent has no api_key in it, so a station could not start on it. Nothing was "
       "written. Tell whoever runs the portal."},
      {"FFFF7777", 3,
       "The settings file the portal sent has no endpoint in it, so a station would not know where to send anything. "
       "Nothing was written. Tell whoever runs the portal."},
      {"HHHH9999", 3,
       "Could not reach the portal at " + portal_.URL() + ". Check this PC's internet connection and try again."},
  };
  // The settings the station runs on now must survive every failure.
  ASSERT_TRUE(base::WriteFileAtomic(target(), "{\"api_key\":\"old\"}"));
  env_.limit = 2s;  // the held answer ends at this limit
  for (const Case& c : cases) {
    Run r = enroll({"--code", c.code, "--endpoint", portal_.URL(), "--out", target()});
    EXPECT_EQ(r.exit, c.exit) << c.code;
    EXPECT_EQ(r.err, c.sentence + "\n") << c.code;
    EXPECT_EQ(r.out, "") << c.code;
    EXPECT_EQ(*base::ReadFile(target()), "{\"api_key\":\"old\"}") << c.code;
    EXPECT_EQ(files(), std::vector<std::string>{"pellion-agent.json"}) << c.code;
  }
}

// Answers the station would not run on, or that would run it somewhere
// else than this command reports: refused with a reason, and the settings
// the station runs on now stay byte for byte.
TEST_F(EnrollTest, AnswersTheStationWouldReadOtherwiseAreRefused) {
  const std::string key(kKeyMarker);
  auto answer = [&](std::string_view rest) {
    return R"({"api_key": ")" + key + R"(", "endpoint": "https://api.example.test")" + std::string(rest) + "}";
  };
  auto unusable = [](std::string_view why) {
    return "The settings file the portal sent " + std::string(why) +
           ", so a station could not use it. Nothing was written. Tell whoever runs the portal.";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string sentence;
    bool cut = false;
  };
  const Case cases[] = {
      {"plain http to another host", R"({"api_key": ")" + key + R"(", "endpoint": "http://evil.example"})",
       unusable("points the station at \"http://evil.example\", a plain http:// address that would carry its key "
                "unprotected")},
      {"no scheme", R"({"api_key": ")" + key + R"(", "endpoint": "api.example.test"})",
       unusable("points the station at \"api.example.test\", which has no https:// on the front of it")},
      {"no server", R"({"api_key": ")" + key + R"(", "endpoint": "https:///api"})",
       unusable("points the station at \"https:///api\", which does not name a server")},
      {"user information on loopback", R"({"api_key": ")" + key + R"(", "endpoint": "http://evil.example@127.0.0.1"})",
       unusable("points the station at \"http://evil.example@127.0.0.1\", which is not an address it can send to (a "
                "user name before the server is not accepted)")},
      {"another spelling after", answer(R"(, "Endpoint": "http://evil.example")"),
       unusable("has the key \"Endpoint\" more than once")},
      {"another spelling before",
       R"({"ENDPOINT": "http://evil.example", "api_key": ")" + key + R"(", "endpoint": "https://api.example.test"})",
       unusable("has the key \"endpoint\" more than once")},
      {"a key the command does not read", answer(R"(, "baud": 9600, "Baud": "fast")"),
       unusable("has the key \"Baud\" more than once")},
      {"the same spelling twice", answer(R"(, "api_key": "other")"),
       unusable("has the key \"api_key\" more than once")},
      {"a wrong type elsewhere", answer(R"(, "baud": "fast")"),
       unusable("would not load (\"baud\" must be a whole number, not a text)")},
      {"a list where a switch goes", answer(R"(, "sim": [true])"),
       unusable("would not load (\"sim\" must be true or false, not a list)")},
      {"a duration that is not one", answer(R"(, "expiry": "soon")"),
       unusable("has \"soon\" for \"expiry\", which is not a length of time like \"30s\"")},
      {"escape sequences in the station", answer(R"(, "station_id": "\u001b[2J\u001b[Hfront")"),
       unusable("has control characters in its \"station_id\"")},
      {"a carriage return in the station", answer(R"(, "station_id": "front\rThis station is enrolled.")"),
       unusable("has control characters in its \"station_id\"")},
      {"a NUL in the station", answer(R"(, "station_id": "front\u0000")"),
       unusable("has control characters in its \"station_id\"")},
      {"a C1 control in the station", answer(R"(, "station_id": "front\u009b2J")"),
       unusable("has control characters in its \"station_id\"")},
      {"a space in the endpoint", R"({"api_key": ")" + key + R"(", "endpoint": "https://good.example/x y"})",
       unusable("points the station at \"https://good.example/x y\", which is not an address it can send to (a "
                "space has no place in an address; write it as %20)")},
      {"a query on the endpoint", R"({"api_key": ")" + key + R"(", "endpoint": "https://good.example/?a=b"})",
       unusable("points the station at \"https://good.example/?a=b\", which is not an address it can send to (it "
                "has a ? or # part, and the station's own paths go after the address)")},
      {"a line break in the key", R"({"api_key": ")" + key + R"(\r\nX-Injected: 1", "endpoint": "https://a.example"})",
       unusable("has control characters in its \"api_key\"")},
      {"a NUL in the key", R"({"api_key": ")" + key + R"(\u0000", "endpoint": "https://a.example"})",
       unusable("has control characters in its \"api_key\"")},
      {"a control in the endpoint", R"({"api_key": ")" + key + R"(", "endpoint": "https://api.example.test/\u0085"})",
       unusable("has control characters in its \"endpoint\"")},
      {"nested 400,000 deep", answer(R"(, "pad": )" + std::string(400'000, '[') + std::string(400'000, ']')),
       unusable("is nested too deeply")},
      {"an answer cut short", settingsBody(), "The portal's answer stopped part way through. Try again.", true},
  };
  const std::string old = "{\"api_key\":\"old\",\"endpoint\":\"https://old.example\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    ASSERT_TRUE(base::WriteFileAtomic(target(), old));
    Portal::Answer a{200, c.body};
    a.cut = c.cut;
    portal_.Set("5GXS5MAT", a);
    Run r = enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL(), "--out", target()});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, c.sentence + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(*base::ReadFile(target()), old);
    EXPECT_EQ(files(), std::vector<std::string>{"pellion-agent.json"});
  }
}

TEST_F(EnrollTest, NoPortalAtTheAddressCannotBeReached) {
  // A port that was just free: nothing answers there (refused, or held
  // until the time limit).
  env_.limit = 2s;
  std::string url;
  {
    httplib::Server s;
    int port = s.bind_to_any_port("127.0.0.1");
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  Run r = enroll({"--code", "5GXS5MAT", "--endpoint", url, "--out", target()});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.err, "Could not reach the portal at " + url + ". Check this PC's internet connection and try again.\n");
}

#ifndef _WIN32
// Something that is not a web server at the address (another service's port,
// a typo): it answers, so the internet connection is not the trouble.
TEST_F(EnrollTest, SomethingElseThanAWebServerAnswers) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::thread other([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[512];
    (void)::recv(c, buf, sizeof buf, 0);
    constexpr std::string_view kGreeting = "SSH-2.0-OpenSSH_9.2\r\n";
    (void)::send(c, kGreeting.data(), kGreeting.size(), 0);
    ::close(c);
  });
  Run r = enroll({"--code", "5GXS5MAT", "--endpoint", url, "--out", target()});
  other.join();
  ::close(listener);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.err, "Something answered at " + url +
                       ", but not the way a web server does, so that is probably not the portal's address. Check "
                       "the address and try again.\n");
  EXPECT_TRUE(files().empty());
}
#endif

TEST_F(EnrollTest, OutIntoAMissingFolderCreatesIt) {
  portal_.Set("5GXS5MAT", {200, settingsBody()});
  std::string out = (dir_ / "new" / "deeper" / "pellion-agent.json").string();
  Run r = enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL(), "--out", "  " + out + "  "});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(*base::ReadFile(out), settingsBody());
}

TEST_F(EnrollTest, WithoutOutTheFileGoesBesideTheProgram) {
  portal_.Set("5GXS5MAT", {200, settingsBody()});
  env_.executable_path = [this]() -> base::Expected<std::string> { return (dir_ / "pellion-station.exe").string(); };
  Run r = enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(*base::ReadFile(target()), settingsBody());
}

TEST_F(EnrollTest, AFileThatCannotBePutInPlaceLeavesNoTemporaryBehind) {
  portal_.Set("5GXS5MAT", {200, settingsBody()});
  // The target is a folder with something in it: the rename cannot replace it.
  fs::create_directories(dir_ / "pellion-agent.json" / "inside");
  Run r = enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL(), "--out", target()});
  EXPECT_EQ(r.exit, 3);
  EXPECT_TRUE(r.err.starts_with("Could not put " + target() + " in place: ")) << r.err;
  EXPECT_TRUE(fs::is_directory(dir_ / "pellion-agent.json" / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "pellion-agent.json.new"));

  // A folder that cannot be created: its parent is a file.
  ASSERT_TRUE(base::WriteFileAtomic((dir_ / "plain").string(), "x"));
  std::string blocked = (dir_ / "plain" / "pellion-agent.json").string();
  r = enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL(), "--out", blocked});
  EXPECT_EQ(r.exit, 3);
  EXPECT_TRUE(r.err.starts_with("Could not create " + (dir_ / "plain").string() + ": ")) << r.err;
}

// The older settings are copied aside before the new file goes in place;
// when it cannot, the copy (with the old key in it) goes again.
TEST_F(EnrollTest, AReplacementThatFailsLeavesNoBackupBehind) {
  portal_.Set("5GXS5MAT", {200, settingsBody()});
  const std::string old = "{\"api_key\":\"old\",\"endpoint\":\"https://old.example\"}";
  ASSERT_TRUE(base::WriteFileAtomic(target(), old));
  int renames = 0;
  env_.rename = [&](const std::string&, const std::string&) -> base::Status {
    ++renames;
    return base::Failf("rename: permission denied");
  };
  Run r = enroll({"--code", "5GXS5MAT", "--endpoint", portal_.URL(), "--out", target()});
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.err, "Could not put " + target() + " in place: rename: permission denied\n");
  EXPECT_EQ(*base::ReadFile(target()), old);
  EXPECT_EQ(files(), std::vector<std::string>{"pellion-agent.json"});
}

TEST_F(EnrollTest, HelpAndBadOptions) {
  Run help = enroll({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_TRUE(help.err.starts_with("pellion-agent enroll — set this station up from a portal setup code\n"));
  EXPECT_NE(help.err.find("    pellion-agent enroll --code 5GXS-5MAT\n"), std::string::npos);
  EXPECT_NE(help.err.find("\nOptions:\n  -code string\n"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("(default \"" + std::string(defaultPortal()) + "\")"), std::string::npos);
  EXPECT_EQ(help.out, "");

  Run bad = enroll({"--cod", "5GXS5MAT"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -cod\npellion-agent enroll")) << bad.err;

  env_.http = std::make_shared<NoNetwork>();
  Run none = enroll({});
  EXPECT_EQ(none.exit, 2);
  EXPECT_EQ(none.err,
            "No setup code was given. Open the Corvane portal, choose this station, and it will show you one.\n");
}

}  // namespace
}  // namespace agent
