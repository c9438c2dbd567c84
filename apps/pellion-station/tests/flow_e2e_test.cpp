// pellion-station with its station screen, against the real pellion-mock:
// scans on standard input, the page's event stream read over HTTP, the
// page's requests posted the way the page posts them, and the heartbeats as
// the mock logs them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "binding/mock_process_test_util.h"
#include "serialcode/serialcode.h"
#include "tests/station_events_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using binding::testing::CanConnect;
using binding::testing::FreePort;
using Events = agent::testing::StationEvents;

constexpr auto kWait = 20s;
const std::string kLabel = "PX|RX-88213|00093-7180-56|Take one tablet by mouth daily";

// A valid serial code that begins with the six characters given.
std::string serialFor(const std::string& six) {
  for (char c : serialcode::kAlphabet) {
    std::string body = six + c;
    if (auto check = serialcode::CheckCharacter(body)) return body + *check;
  }
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its standard error in a file and, optionally, a pipe
// on its standard input.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& log, bool input) : log_(log) {
    int in[2] = {-1, -1};
    if (input) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    }
    std::string home = (cwd / "home").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      if (input) ::dup2(in[0], 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      std::vector<std::string> a = args;
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (input) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Child() {
    CloseInput();
    Stop(SIGKILL);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Line(const std::string& s) {
    std::string l = s + "\r\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string Log() const { return readFile(log_); }
  bool AwaitLog(const std::string& text, std::size_t n = 1) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t Count(const std::string& text) const {
    std::string log = Log();
    std::size_t n = 0;
    for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  // Waits up to kWait for the process to end by itself; its exit status, or
  // -1 if it is still running.
  int Wait(std::chrono::seconds limit = kWait) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Running() const { return pid_ > 0; }
  // Sends sig without waiting.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Ends the process with sig and waits; its exit status.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int in_ = -1;
};

struct Answer {
  int status = 0;
  json body;
};

// A cloud that has become very slow to release: it stands between the
// station and the mock and passes every request through, except a release or
// void (a DELETE), which it holds without an answer until the test lets it go.
class SlowReleases {
 public:
  explicit SlowReleases(int mockPort) : mockPort_(mockPort) {
    auto pass = [this](const httplib::Request& req, httplib::Response& res) { Forward(req, res); };
    server_.Get(".*", pass);
    server_.Post(".*", pass);
    server_.Put(".*", pass);
    server_.Delete(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, 120s, [&] { return released_; });
      res.status = 503;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    task_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowReleases() {
    Release();
    server_.stop();
    task_.join();
  }
  int port() const { return port_; }
  // Waits until a release is being held.
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Forward(const httplib::Request& req, httplib::Response& res) {
    httplib::Client mock("127.0.0.1", mockPort_);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    out.body = req.body;
    for (const auto& [k, v] : req.headers) {
      if (k != "Host" && k != "Content-Length" && k != "Connection" && k != "REMOTE_ADDR" && k != "REMOTE_PORT" &&
          k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        out.headers.emplace(k, v);
      }
    }
    httplib::Response answer;
    httplib::Error err = httplib::Error::Success;
    if (!mock.send(out, answer, err)) {
      res.status = 502;
      return;
    }
    res.status = answer.status;
    res.set_content(answer.body, answer.get_header_value("Content-Type").c_str());
  }

  const int mockPort_;
  httplib::Server server_;
  int port_ = 0;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class FlowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::temp_directory_path() / ("pellion-flow-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    mockPort_ = FreePort();
  }
  void TearDown() override {
    events_.reset();
    if (station_) {
      if (station_->Running()) {
        EXPECT_EQ(station_->Stop(SIGTERM), 0) << station_->Log();
      }
      for (const char* report : {"Sanitizer", "runtime error"}) {
        EXPECT_EQ(station_->Log().find(report), std::string::npos) << station_->Log();
      }
    }
    station_.reset();
    if (mock_) mock_->Stop();
    mock_.reset();
    fs::remove_all(dir_);
  }

  void StartMock(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{PELLION_MOCK_BIN, "--addr", "127.0.0.1:" + std::to_string(mockPort_)};
    args.insert(args.end(), extra.begin(), extra.end());
    mock_ = std::make_unique<Child>(args, dir_, dir_ / ("mock-" + std::to_string(++mocks_) + ".log"), false);
    ASSERT_TRUE(mock_->AwaitLog("listening on")) << mock_->Log();
    // The mock says so just before it binds: wait until it answers.
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!CanConnect(mockPort_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(CanConnect(mockPort_)) << mock_->Log();
  }
  void StopMock() {
    mock_->Stop();
    mock_.reset();
  }

  // A station in simulation with its screen on uiPort_, against the mock,
  // keeping its queue in the test's folder under that name.
  std::vector<std::string> StationArgs(const std::string& queue) const {
    return {PELLION_STATION_BIN,
            "--sim",
            "--ui",
            "--quiet",
            "--ui-port",
            std::to_string(uiPort_),
            "--endpoint",
            "http://127.0.0.1:" + std::to_string(cloudPort_ ? cloudPort_ : mockPort_),
            "--station",
            "e2e-bench",
            "--queue-file",
            (dir_ / queue).string()};
  }

  void StartStation(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      uiPort_ = FreePort();
      std::vector<std::string> args = StationArgs("queue.jsonl");
      args.insert(args.end(), extra.begin(), extra.end());
      // Each start logs to a file of its own: a station started again must
      // not be taken as up on the line an earlier run left.
      station_ = std::make_unique<Child>(args, dir_, dir_ / ("station-" + std::to_string(++starts_) + ".log"), true);
      if (station_->AwaitLog("[ui] station UI on") && CanConnect(uiPort_)) {
        events_ = std::make_unique<Events>(uiPort_);
        ASSERT_TRUE(events_->Await("stats", [](const json&) { return true; }));  // the snapshot is in
        // The screen is served before the station flow takes its requests;
        // the controls come on once it does.
        ASSERT_TRUE(events_->Await("settings", [](const json& r) { return r["controls"] == true; })) << station_->Log();
        return;
      }
      station_->Stop(SIGKILL);  // the port was taken meanwhile
    }
    FAIL() << "the station did not start: " << station_->Log();
  }

  Answer Post(const std::string& path, const json& body, const httplib::Headers& headers = {},
              const std::string& type = "application/json") {
    httplib::Client http("127.0.0.1", uiPort_);
    auto r = http.Post(path.c_str(), headers, body.dump(), type.c_str());
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // What the mock answers a lookup of serial with.
  json MockLookup(const std::string& serial) {
    httplib::Client http("127.0.0.1", mockPort_);
    auto r = http.Get(("/api/bindings/lookup?serial=" + serial).c_str());
    if (!r) return {};
    json j = json::parse(r->body, nullptr, false);
    j["status"] = r->status;
    return j;
  }
  // The status the mock answers a new binding of serial with.
  int MockRebind(const std::string& serial) {
    httplib::Client http("127.0.0.1", mockPort_);
    json body = {{"serial", serial},
                 {"rx_number", "RX-70001"},
                 {"ndc", "00093-7180-56"},
                 {"sig", "Take one"},
                 {"paired_at", "2026-01-02T03:04:05Z"},
                 {"station_id", "other-bench"}};
    auto r = http.Post("/api/bindings", body.dump(), "application/json");
    return r ? r->status : 0;
  }
  // A station that writes blank chips, on its simulated reader.
  void StartChipStation(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--write-blank", "--nfc-sim", "--ledger-file", (dir_ / "ledger.jsonl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    StartStation(args);
  }
  // Scans a fill label: the simulated chip is written with the next serial,
  // linked at the mock to that fill. The serial.
  std::string FillChip(const std::string& label) {
    std::size_t before = station_->Count("[post] ok serial=");
    const int stats = static_cast<int>(events_->All("stats").size());
    station_->Line(label);
    if (!station_->AwaitLog("[post] ok serial=", before + 1)) return "";
    // The fill holds the station until its link is counted, and the count
    // is the last record it sends.
    if (!events_->Await(
            "stats", [](const json&) { return true; }, stats + 1))
      return "";
    std::string log = station_->Log();
    auto at = log.rfind("[post] ok serial=") + std::string("[post] ok serial=").size();
    return log.substr(at, 8);
  }
  // Release mode, and the vial on the reader as it is shown the n-th time.
  std::optional<json> ReleaseMode(const std::string& serial, int n = 1) {
    Answer a = Post("/mode", {{"mode", "release"}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return events_->Await(
        "vial", [&](const json& r) { return r.value("step", "") == "found" && r.value("serial", "") == serial; }, n);
  }
  std::optional<json> Vial(const std::string& title) {
    return events_->Await("vial", [&](const json& r) { return r.value("title", "") == title; });
  }
  void FillMode() {
    ASSERT_EQ(Post("/mode", {{"mode", "fill"}}).status, 200);
    ASSERT_TRUE(events_->Await("mode", [](const json& r) { return r["mode"] == "fill"; }));
  }

  // The heartbeat bodies the mock has logged.
  std::vector<json> Beats() {
    std::vector<json> out;
    std::istringstream in(mock_ ? mock_->Log() : "");
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("[heartbeat] ");
      if (at != std::string::npos) out.push_back(json::parse(line.substr(at + 12)));
    }
    return out;
  }
  bool AwaitBeats(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (Beats().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir_;
  int mockPort_ = 0;
  int cloudPort_ = 0;  // the station's endpoint when not the mock's
  int uiPort_ = 0;
  int starts_ = 0;  // stations started, each with a log file of its own
  int mocks_ = 0;
  std::unique_ptr<Child> mock_;
  std::unique_ptr<Child> station_;
  std::unique_ptr<Events> events_;
};

TEST_F(FlowEndToEnd, FillLabelThenStickerIsLinkedAndTheHeartbeatCountsIt) {
  StartMock();
  StartStation();
  ASSERT_TRUE(AwaitBeats(1));

  station_->Line(kLabel);
  auto fill = events_->State("fill");
  ASSERT_TRUE(fill);
  EXPECT_EQ((*fill)["rx"], "RX-88213");
  EXPECT_EQ((*fill)["message"], "Scan the sticker barcode");
  auto deadline = base::ParseRFC3339((*fill)["deadline"].get<std::string>());
  ASSERT_TRUE(deadline.has_value());
  auto ahead = deadline->instant - base::Now().instant;
  EXPECT_GT(ahead, 25s);
  EXPECT_LE(ahead, 31s);

  const std::string serial = serialFor("E2E000");
  station_->Line(serial);
  auto bound = events_->State("bound");
  ASSERT_TRUE(bound) << station_->Log();
  EXPECT_EQ((*bound)["serial"], serial);
  EXPECT_EQ((*bound)["rx"], "RX-88213");
  ASSERT_TRUE(events_->Await("stats", [](const json& r) { return r["linked_today"] == 1; }));
  EXPECT_TRUE(mock_->AwaitLog("[bind] serial=" + serial));

  // Arming changes the work mode, which sends a beat at once; so does
  // disarming.
  Answer armed = Post("/arm", {{"armed", true}});
  EXPECT_EQ(armed.status, 200);
  ASSERT_TRUE(AwaitBeats(2));
  EXPECT_EQ(Post("/arm", {{"armed", false}}).status, 200);
  ASSERT_TRUE(AwaitBeats(3));

  auto beats = Beats();
  json first = beats[0], armedBeat = beats[1], back = beats[2];
  EXPECT_EQ(first["mode"], "fill");
  EXPECT_EQ(first["binds_today"], 0);
  EXPECT_TRUE(first["last_bind_at"].is_null());
  EXPECT_EQ(armedBeat["mode"], "void_tap");
  EXPECT_EQ(armedBeat["binds_today"], 1);
  EXPECT_TRUE(armedBeat["last_bind_at"].is_string());
  EXPECT_EQ(back["mode"], "fill");
  for (const auto& b : beats) {
    EXPECT_EQ(b["station_id"], "e2e-bench");
    EXPECT_EQ(b["version"], "0.10.1");
    EXPECT_TRUE(b["uptime_seconds"].is_number_integer());
    EXPECT_EQ(b["scanner_ok"], true);
    EXPECT_TRUE(b["reader_ok"].is_null() || b["reader_ok"].is_boolean());
    // Station health only: nothing about any vial.
    EXPECT_EQ(b.size(), 8u) << b.dump();
    EXPECT_EQ(b.dump().find(serial), std::string::npos);
    EXPECT_EQ(b.dump().find("RX-88213"), std::string::npos);
  }
}

TEST_F(FlowEndToEnd, WhileTheCloudFailsLinksAreQueuedAndTheIndicatorIsOff) {
  StartMock({"--fail"});
  StartStation();
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  const std::string first = serialFor("E2E100");
  station_->Line(first);
  auto queued = events_->State("queued");
  ASSERT_TRUE(queued) << station_->Log();
  EXPECT_EQ((*queued)["serial"], first);
  ASSERT_TRUE(events_->Await("status", [](const json& r) { return r["cloud"] == false; }));
  ASSERT_TRUE(events_->Await("stats", [](const json& r) { return r["queued"] == 1; }));

  // The cloud answers again: the next link goes through and the indicator
  // comes back.
  StopMock();
  StartMock();
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill", 2));
  const std::string second = serialFor("E2E200");
  station_->Line(second);
  auto bound = events_->State("bound");
  ASSERT_TRUE(bound) << station_->Log();
  EXPECT_EQ((*bound)["serial"], second);
  ASSERT_TRUE(events_->Await("status", [](const json& r) { return r["cloud"] == true; }));
}

// A link saved while the cloud is away counts at once, and once: the cloud
// indicator comes back with the next answer the station gets (here a
// heartbeat), the link goes up, and a restart the same day shows the same
// count on the screen and in the heartbeat.
TEST_F(FlowEndToEnd, ALinkSavedOfflineCountsOnceAndTheIndicatorFollowsEveryAnswer) {
  StartMock({"--fail"});
  StartStation();
  ASSERT_TRUE(events_->Await("status", [](const json& r) { return r["cloud"] == false; })) << station_->Log();
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  const std::string serial = serialFor("E2E300");
  station_->Line(serial);
  ASSERT_TRUE(events_->State("queued")) << station_->Log();
  ASSERT_TRUE(events_->Await("stats", [](const json& r) { return r["linked_today"] == 1 && r["queued"] == 1; }));

  // The cloud answers again: a change of work mode sends a beat, and its
  // answer turns the indicator on before any link is made.
  StopMock();
  StartMock();
  const std::size_t beats = Beats().size();
  ASSERT_EQ(Post("/arm", {{"armed", true}}).status, 200);
  ASSERT_TRUE(AwaitBeats(beats + 1));
  ASSERT_TRUE(events_->Await("status", [](const json& r) { return r["cloud"] == true; })) << station_->Log();
  ASSERT_EQ(Post("/arm", {{"armed", false}}).status, 200);

  // The station stops (its last drain sends the link) and starts again.
  ASSERT_EQ(station_->Stop(SIGTERM), 0) << station_->Log();
  EXPECT_TRUE(mock_->AwaitLog("[bind] serial=" + serial));
  const std::size_t before = Beats().size();
  StartStation();
  auto stats = events_->Await("stats", [](const json&) { return true; });
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["linked_today"], 1) << stats->dump();
  EXPECT_EQ((*stats)["queued"], 0) << stats->dump();
  ASSERT_TRUE(AwaitBeats(before + 1));
  json beat = Beats()[before];
  EXPECT_EQ(beat["binds_today"], 1) << beat.dump();
  EXPECT_TRUE(beat["last_bind_at"].is_string()) << beat.dump();
  EXPECT_EQ(mock_->Count("[bind] serial=" + serial), 1u);
}

TEST_F(FlowEndToEnd, APairNeitherSentNorSavedIsAFailureNotALink) {
  StartMock({"--fail"});
  // A file where the queue's folder should be: no line can be written.
  std::ofstream(dir_ / "not-a-folder") << "x";
  StartStation({"--queue-file", (dir_ / "not-a-folder" / "queue.jsonl").string()});
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  const std::string serial = serialFor("E2E150");
  station_->Line(serial);
  auto failed = events_->State("write_failed");
  ASSERT_TRUE(failed) << station_->Log();
  EXPECT_EQ((*failed)["serial"], serial);
  EXPECT_EQ((*failed)["rx"], "RX-88213");
  EXPECT_NE((*failed)["message"].get<std::string>().find("the vial was not linked"), std::string::npos);
  ASSERT_TRUE(events_->Await("status", [](const json& r) { return r["cloud"] == false; }));
  EXPECT_TRUE(station_->AwaitLog("[queue] FAILED serial=" + serial + " rx=RX-88213 not linked: ")) << station_->Log();
  EXPECT_EQ(station_->Log().find("[queue] offline"), std::string::npos);

  // Nothing counts it: a label and sticker that do link come after it, and
  // the day's figures and recent links hold only that one.
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill", 2));
  StopMock();
  StartMock();
  const std::string linked = serialFor("E2E160");
  station_->Line(linked);
  ASSERT_TRUE(events_->State("bound")) << station_->Log();
  ASSERT_TRUE(events_->Await("stats", [](const json& r) { return r["linked_today"] == 1; }));
  for (const auto& st : events_->All("state")) EXPECT_NE(st["state"], "queued") << st.dump();
  for (const auto& stats : events_->All("stats")) {
    EXPECT_LE(stats["linked_today"].get<int>(), 1) << stats.dump();
    EXPECT_EQ(stats["queued"], 0) << stats.dump();
  }
  for (const auto& links : events_->All("links")) EXPECT_EQ(links.dump().find(serial), std::string::npos);
}

TEST_F(FlowEndToEnd, StickerWithoutALabelAndALabelLeftAlone) {
  StartMock();
  StartStation({"--expiry", "10s"});
  const std::string serial = serialFor("E2E300");
  station_->Line(serial);
  ASSERT_TRUE(events_->State("refused_order"));
  EXPECT_TRUE(station_->AwaitLog("[skip] serial=" + serial + " not taken: no fill label is pending"));

  station_->Line(kLabel);
  auto fill = events_->State("fill");
  ASSERT_TRUE(fill);
  auto expired = events_->State("expired");
  std::string states;
  for (const auto& r : events_->All("state")) states += r.dump() + "\n";
  ASSERT_TRUE(expired) << states;
  EXPECT_EQ((*expired)["rx"], "RX-88213");
  EXPECT_TRUE(station_->AwaitLog("[scan] pending fill label rx=RX-88213 cleared after 10s"));
  EXPECT_EQ(mock_->Count("[bind]"), 0u);
}

TEST_F(FlowEndToEnd, ArmedStationTakesTheStickerAndHoldsOffALabel) {
  StartMock();
  StartStation();
  // No reader at a two-scan station: release mode is refused.
  Answer release = Post("/mode", {{"mode", "release"}});
  EXPECT_EQ(release.status, 503);
  EXPECT_EQ(release.body["error"],
            "This station has no NFC reader, so it cannot read a vial's chip. Nothing was changed. Use \"Release / "
            "void a vial\" on the Fill Station screen and scan the code printed on the vial's sticker.");

  // A vial filled and linked, then brought back.
  const std::string serial = serialFor("E2E400");
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  station_->Line(serial);
  ASSERT_TRUE(events_->State("bound")) << station_->Log();
  ASSERT_TRUE(mock_->AwaitLog("[bind] serial=" + serial));

  ASSERT_EQ(Post("/arm", {{"armed", true}}).status, 200);
  ASSERT_TRUE(events_->Await("mode", [](const json& r) { return r["mode"] == "void_tap"; }));

  // A fill label while armed is held off.
  station_->Line(kLabel);
  auto held = events_->State("held_off");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["rx"], "RX-88213");
  EXPECT_TRUE(station_->AwaitLog("[skip] fill rx=RX-88213 not taken: the station is armed to release a vial"));

  // The sticker's serial takes the armed path, not the pairing engine, and
  // is released at the cloud.
  station_->Line(serial);
  auto done = events_->Await("arm", [](const json& r) { return r["step"] == "result"; });
  ASSERT_TRUE(done) << station_->Log();
  EXPECT_EQ((*done)["serial"], serial);
  EXPECT_EQ((*done)["title"], "Vial " + serial + " released");
  EXPECT_EQ((*done)["tone"], "ok");
  EXPECT_EQ((*done)["message"],
            "Rx RX-88213 no longer opens when this chip is tapped. The chip no longer opens a prescription page. It "
            "keeps its serial, so it can be linked again as it is, with nothing written to it. Recorded as: other "
            "(note it in the pharmacy log).");
  EXPECT_TRUE(mock_->AwaitLog("[release] serial=" + serial + " reason=other"));
  EXPECT_NE(MockLookup(serial)["bound"], true);  // the mock knows only serials it issued
  EXPECT_TRUE(station_->AwaitLog("[release] armed: sticker code " + serial + " scanned"));
  EXPECT_TRUE(station_->AwaitLog("[release] ok serial=" + serial + " reason=other (one-click)"));
  ASSERT_TRUE(events_->Await(
      "mode", [](const json& r) { return r["mode"] == "fill"; }, 2));
  EXPECT_EQ(station_->Count("[scan] serial=" + serial), 1u);  // the link's, not the release's
  EXPECT_EQ(station_->Count("not taken: no fill label is pending"), 0u);
  EXPECT_TRUE(events_->All("state").back()["state"] != "refused_order");
}

// Release mode on a station that writes chips: each vial brought back is
// looked up at the cloud, and released, relinked to a corrected label or
// voided on the page's word. Decisions that do not fit are refused or
// dropped and change nothing.
TEST_F(FlowEndToEnd, ReleaseModeReleasesRelinksAndVoidsAtTheCloud) {
  StartMock();
  StartChipStation();

  const std::string first = FillChip(kLabel);
  ASSERT_FALSE(first.empty()) << station_->Log();
  auto found = ReleaseMode(first);
  ASSERT_TRUE(found) << station_->Log();
  EXPECT_EQ((*found)["title"], "This vial is linked to");
  EXPECT_EQ((*found)["rx"], "RX-88213");
  EXPECT_EQ((*found)["ndc"], "00093-7180-56");
  EXPECT_EQ((*found)["sig"], "Take one tablet by mouth daily");
  EXPECT_EQ((*found)["filled"].get<std::string>().size(), 16u);

  // Aimed at a serial that is not on the reader: taken, and ignored.
  const std::string stray = serialFor("E2E500");
  EXPECT_EQ(Post("/vial", {{"act", "release"}, {"serial", stray}, {"reason", "other"}}).status, 200);
  EXPECT_TRUE(station_->AwaitLog("[release] ignored a release aimed at \"" + stray + "\" while " + first +
                                 " is on the reader"));
  // A reason outside the table is refused.
  Answer odd = Post("/vial", {{"act", "void"}, {"serial", first}, {"reason", "bored"}});
  EXPECT_EQ(odd.status, 409);
  EXPECT_EQ(odd.body["error"], "Pick why this vial is coming back first.");
  EXPECT_EQ(MockLookup(first)["bound"], true);

  // Released, with a void pressed right behind it: only the release happens.
  EXPECT_EQ(Post("/vial", {{"act", "release"}, {"serial", first}, {"reason", "other"}}).status, 200);
  EXPECT_EQ(Post("/vial", {{"act", "void"}, {"serial", first}, {"reason", "damaged_label"}}).status, 200);
  auto freed = Vial("Chip " + first + " is free");
  ASSERT_TRUE(freed) << station_->Log();
  EXPECT_EQ((*freed)["tone"], "ok");
  ASSERT_TRUE(mock_->AwaitLog("[release] serial=" + first + " reason=other"));
  EXPECT_EQ(MockLookup(first)["bound"], false);
  // The void pressed behind it is stale for the next look at the vial too.
  FillMode();
  ASSERT_EQ(Post("/mode", {{"mode", "release"}}).status, 200);
  ASSERT_TRUE(events_->Await("vial", [&](const json& r) {
    return r.value("title", "") == "This chip is already free" && r.value("serial", "") == first;
  })) << "release mode again after the fill screen";
  EXPECT_EQ(mock_->Count("[void]"), 0u);

  // Relinked to a corrected label scanned on standard input.
  FillMode();
  const std::string second = FillChip("PX|RX-55120|00093-7180-56|Take two tablets daily");
  ASSERT_FALSE(second.empty()) << station_->Log();
  ASSERT_TRUE(ReleaseMode(second)) << station_->Log();
  EXPECT_EQ(Post("/vial", {{"act", "relink"}, {"serial", second}, {"reason", "wrong_directions"}}).status, 200);
  ASSERT_TRUE(events_->Await("vial", [](const json& r) { return r.value("step", "") == "relink"; })) << station_->Log();
  station_->Line("PX|RX-55121|00093-7180-56|Take two tablets twice daily");
  auto linked = Vial("Linked to the corrected label");
  ASSERT_TRUE(linked) << station_->Log();
  EXPECT_EQ((*linked)["rx"], "RX-55121");
  json now = MockLookup(second);
  EXPECT_EQ(now["bound"], true) << now.dump();
  EXPECT_EQ(now["binding"]["rx_number"], "RX-55121") << now.dump();
  EXPECT_TRUE(station_->AwaitLog("[relink] serial=" + second + " rx=RX-55121 ndc=00093-7180-56"));

  // Voided: retired at the mock, which refuses to link it again.
  FillMode();
  auto again = ReleaseMode(second, 2);
  ASSERT_TRUE(again) << station_->Log();
  EXPECT_EQ((*again)["rx"], "RX-55121");
  EXPECT_EQ(Post("/vial", {{"act", "void"}, {"serial", second}, {"reason", "damaged_label"}}).status, 200);
  auto retired = Vial("Serial " + second + " is retired");
  ASSERT_TRUE(retired) << station_->Log();
  EXPECT_EQ((*retired)["reason"], "damaged_label");
  ASSERT_TRUE(mock_->AwaitLog("[void] serial=" + second + " reason=damaged_label"));
  EXPECT_EQ(MockRebind(second), 409);
}

// The cloud gone between the lookup and the void: the void is queued, the
// warning stays, and the screen never says the serial is retired.
TEST_F(FlowEndToEnd, AQueuedVoidIsNeverShownAsRetired) {
  StartMock();
  StartChipStation();
  const std::string serial = FillChip(kLabel);
  ASSERT_FALSE(serial.empty()) << station_->Log();
  ASSERT_TRUE(ReleaseMode(serial)) << station_->Log();
  StopMock();
  EXPECT_EQ(Post("/vial", {{"act", "void"}, {"serial", serial}, {"reason", "returned_to_stock"}}).status, 200);
  auto warning = Vial("Not confirmed yet: this chip still taps to the OLD directions");
  ASSERT_TRUE(warning) << station_->Log();
  EXPECT_EQ((*warning)["sticky"], true);
  EXPECT_EQ((*warning)["tone"], "warn");
  ASSERT_TRUE(events_->Await("status", [](const json& r) { return r["cloud"] == false; }));
  EXPECT_TRUE(station_->AwaitLog("[queue] offline void serial=" + serial + " reason=returned_to_stock: "));
  // The operator reads it and moves on: only then does the screen change.
  EXPECT_EQ(Post("/vial", {{"act", "next"}, {"serial", serial}}).status, 200);
  ASSERT_TRUE(events_->Await("vial", [](const json& r) { return r.value("step", "") == "waiting"; }));
  for (const auto& v : events_->All("vial")) {
    EXPECT_EQ(v.value("title", "").find("retired"), std::string::npos) << v.dump();
  }
  EXPECT_EQ(station_->Count("[void] ok"), 0u);
  EXPECT_NE(readFile(dir_ / "queue.jsonl").find("\"void\""), std::string::npos);
}

// Armed from the fill screen at a station with a reader: the vial on it is
// released at once.
TEST_F(FlowEndToEnd, ArmedReleaseByTap) {
  StartMock();
  StartChipStation();
  const std::string serial = FillChip(kLabel);
  ASSERT_FALSE(serial.empty()) << station_->Log();
  ASSERT_EQ(Post("/arm", {{"armed", true}}).status, 200);
  auto done = events_->Await("arm", [](const json& r) { return r["step"] == "result"; });
  ASSERT_TRUE(done) << station_->Log();
  EXPECT_EQ((*done)["serial"], serial);
  EXPECT_EQ((*done)["title"], "Vial " + serial + " released");
  EXPECT_TRUE(station_->AwaitLog("[chip] serial=" + serial));
  EXPECT_TRUE(mock_->AwaitLog("[release] serial=" + serial + " reason=other"));
  EXPECT_EQ(MockLookup(serial)["bound"], false);
  ASSERT_TRUE(events_->Await(
      "mode", [](const json& r) { return r["mode"] == "fill"; }, 2));
}

// The station screen's server as the real program runs it: what a new page
// is sent first, which requests it turns away, and a second copy on the same
// port.
TEST_F(FlowEndToEnd, TheScreenServerGreetsPagesAndKeepsItsDoor) {
  StartMock();
  StartStation();

  // A new page: the reconnect delay, then the nine records of a fresh station
  // in their fixed order.
  {
    httplib::Client http("127.0.0.1", uiPort_);
    http.set_read_timeout(std::chrono::seconds(10));
    std::string stream;
    http.Get("/events", [&](const char* data, size_t n) {
      stream.append(data, n);
      std::size_t frames = 0;
      for (auto p = stream.find("\ndata: "); p != std::string::npos; p = stream.find("\ndata: ", p + 1)) ++frames;
      return frames < 9 || stream.substr(stream.size() - 2) != "\n\n";
    });
    ASSERT_TRUE(stream.starts_with("retry: 2000\n\n")) << stream;
    std::vector<std::string> types;
    std::istringstream in(stream);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("data: ")) types.push_back(json::parse(line.substr(6))["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"status", "mode", "arm", "settings", "state", "scanner", "vial", "batch",
                                               "stats"}))
        << stream;
    EXPECT_NE(stream.find("event: station\ndata: {\"type\":\"status\""), std::string::npos) << stream;
  }

  // Requests that did not come from the station's own page.
  const json arm = {{"armed", true}};
  struct Refusal {
    httplib::Headers headers;
    std::string type;
    json body;
    int status;
  } refusals[] = {
      {{{"Host", "evil.example:" + std::to_string(uiPort_)}}, "application/json", arm, 403},
      {{{"Origin", "http://evil.example"}}, "application/json", arm, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, "application/json", arm, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, "application/json", arm, 403},
      {{}, "text/plain", arm, 415},
      {{}, "application/json", {{"armed", true}, {"extra", 1}}, 400},
  };
  for (const auto& r : refusals) {
    Answer a = Post("/arm", r.body, r.headers, r.type);
    EXPECT_EQ(a.status, r.status) << r.body.dump() << " " << r.type;
    EXPECT_TRUE(a.body.contains("error")) << a.body.dump();
  }
  EXPECT_TRUE(events_->All("arm").size() == 1 && events_->All("arm")[0]["step"] == "off")
      << "a refused request armed the station";
  EXPECT_EQ(Post("/mode", {{"mode", "fill"}}).status, 200);

  // A second copy on the same port stops its start with the station-screen
  // message.
  Child second(StationArgs("second.jsonl"), dir_, dir_ / "second.log", true);
  EXPECT_EQ(second.Wait(), 3) << second.Log();
  EXPECT_NE(second.Log().find("Corvane could not open its station screen."), std::string::npos) << second.Log();

  // With the tray, the second copy stops before it makes an icon, and says
  // the station is already running and where its icon is.
  auto trayArgs = StationArgs("third.jsonl");
  trayArgs.push_back("--tray");
  Child third(trayArgs, dir_, dir_ / "third.log", true);
  EXPECT_EQ(third.Wait(), 3) << third.Log();
  EXPECT_NE(third.Log().find("\nCorvane Station is already running on this PC.\n\nIts icon is next to the clock"),
            std::string::npos)
      << third.Log();
  EXPECT_EQ(third.Log().find("station UI on"), std::string::npos) << third.Log();
}

// Ctrl+C during a run: what was linked is sent, what waited in the queue goes
// out in one final drain, and the station ends with status 0.
TEST_F(FlowEndToEnd, InterruptSendsEverythingAndEndsCleanly) {
  StartMock({"--fail"});
  StartStation();
  const std::string queued = serialFor("E2E500");
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  station_->Line(queued);
  ASSERT_TRUE(events_->State("queued")) << station_->Log();

  StopMock();
  StartMock();
  const std::string posted = serialFor("E2E600");
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill", 2));
  station_->Line(posted);
  ASSERT_TRUE(events_->State("bound")) << station_->Log();

  events_.reset();
  EXPECT_EQ(station_->Stop(SIGINT), 0) << station_->Log();
  std::string log = station_->Log();
  auto signal = log.find("[stop] signal received, shutting down");
  auto drain = log.find("[stop] scanner closed; final queue drain");
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(drain, std::string::npos) << log;
  EXPECT_LT(signal, drain);
  EXPECT_EQ(station_->Count("final queue drain"), 1u);
  EXPECT_TRUE(mock_->AwaitLog("[bind] serial=" + queued)) << mock_->Log();
  EXPECT_EQ(mock_->Count("[bind] serial=" + posted), 1u);
  EXPECT_EQ(readFile(dir_ / "queue.jsonl"), "");
}

// With its tray on a desktop that has neither a tray icon nor a corner card,
// the station starts all the same, links, and ends on a signal.
TEST_F(FlowEndToEnd, TrayStationWithoutADesktopStartsLinksAndEnds) {
  StartMock();
  // The log file mirrors the log to standard error, where the test reads it.
  StartStation({"--tray", "--log-file", (dir_ / "tray.log").string()});
  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  const std::string serial = serialFor("E2E700");
  station_->Line(serial);
  ASSERT_TRUE(events_->State("bound")) << station_->Log();
  ASSERT_TRUE(station_->AwaitLog("[card] no corner card: "));

  events_.reset();
  EXPECT_EQ(station_->Stop(SIGTERM), 0) << station_->Log();
  std::string log = station_->Log();
  EXPECT_NE(log.find("[start] keep-awake not available"), std::string::npos) << log;
  auto signal = log.find("[stop] signal received, shutting down");
  auto drain = log.find("[stop] scanner closed; final queue drain");
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(drain, std::string::npos) << log;
  EXPECT_LT(signal, drain);
  EXPECT_TRUE(mock_->AwaitLog("[bind] serial=" + serial)) << mock_->Log();
}

// Quitting while an unlink waits for a slow cloud: the station ends the
// unlink's request, keeps the release in its queue for the next run, and
// exits instead of waiting on the cloud (or on itself).
TEST_F(FlowEndToEnd, QuitsWhileAnUnlinkWaitsForASlowCloud) {
  StartMock();
  SlowReleases cloud(mockPort_);
  ASSERT_GT(cloud.port(), 0);
  cloudPort_ = cloud.port();
  StartStation();

  station_->Line(kLabel);
  ASSERT_TRUE(events_->State("fill"));
  const std::string serial = serialFor("E2E700");
  station_->Line(serial);
  ASSERT_TRUE(events_->State("bound")) << station_->Log();
  auto links = events_->Await("links", [](const json& r) { return r["rows"].size() == 1; });
  ASSERT_TRUE(links);
  Answer unlink = Post("/unlink", {{"id", (*links)["rows"][0]["id"]}});
  ASSERT_EQ(unlink.status, 200) << unlink.body.dump();
  ASSERT_TRUE(cloud.AwaitHeld()) << station_->Log();

  events_.reset();
  auto quit = std::chrono::steady_clock::now();
  station_->Signal(SIGTERM);
  // A station that deadlocks on its unlink task never ends; the limit is
  // generous for a loaded machine, the time taken is printed.
  int code = station_->Wait(60s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
  ASSERT_NE(code, -1) << "the station did not quit during a slow unlink:\n" << station_->Log();
  EXPECT_EQ(code, 0) << station_->Log();
  RecordProperty("quit_ms", static_cast<int>(took.count()));
  std::printf("quit during a slow unlink took %lld ms\n", static_cast<long long>(took.count()));
  // The cloud never confirmed the release: it waits in the queue.
  std::string queue = readFile(dir_ / "queue.jsonl");
  EXPECT_NE(queue.find(serial), std::string::npos) << queue;
  EXPECT_NE(queue.find("release"), std::string::npos) << queue;
  cloud.Release();
}

}  // namespace
