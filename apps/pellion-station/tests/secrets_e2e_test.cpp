// The station's API key never leaves the settings file: one marker key is
// put in the settings file, the environment and the command line, then the
// built program is run down every path that runs on Linux without a display
// (bad settings, a normal run, the pharmacy name, fatal starts, the listings,
// enrollment against a stand-in portal, the wizard, the logon start, the
// supervisor). Standard output, standard error, the log file, the station
// screen's answers and every file written are searched for the marker;
// only the settings files themselves may hold it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/station_process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Station;

std::string makeMarker() {
  std::random_device rd;
  std::ostringstream out;
  out << "KEYMARK-" << std::hex << rd() << rd();
  return out.str();
}

// The enrollment portal and the cloud in one loopback server: setup codes
// have their answers; every cloud request is refused as a wrong key, so the
// station's complaint about its key is logged too.
class StandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool cut = false;  // announced longer than it is; the connection closes after the body
  };

  StandIn() {
    server_.set_keep_alive_max_count(1);
    server_.Get(R"(/api/setup/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a{404, R"({"error":"unknown code"})"};
      {
        std::lock_guard lock(mu_);
        if (auto it = answers_.find(req.matches[1]); it != answers_.end()) a = it->second;
      }
      res.status = a.status;
      if (a.cut) {
        res.set_content_provider(a.body.size() + 100, "application/json",
                                 [body = a.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;
                                 });
        return;
      }
      res.set_content(a.body, "application/json");
    });
    auto refuse = [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"error":"invalid api key"})", "application/json");
    };
    server_.Get(".*", refuse);
    server_.Post(".*", refuse);
    server_.Delete(".*", refuse);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& code, Answer a) {
    std::lock_guard lock(mu_);
    answers_[code] = std::move(a);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// A loopback socket bound to a port of its own; listening, it holds the port.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
  }
  ~LoopbackSocket() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing holds right now.
int freePort() { return LoopbackSocket(false).Port(); }

class MarkerSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(fs::exists(fs::path(PELLION_STATION_BIN).parent_path() / "pellion-agent.json"));
    dir_ = fs::temp_directory_path() / ("pellion-sweep-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    // Inherited by every process started below.
    ::setenv("PELLION_API_KEY", marker_.c_str(), 1);
    ::setenv("CORVANE_API_KEY", marker_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PELLION_API_KEY");
    ::unsetenv("CORVANE_API_KEY");
    fs::remove_all(dir_);
  }

  void Settings(const std::string& text) { std::ofstream(dir_ / "pellion-agent.json", std::ios::binary) << text; }
  std::string Good() const {
    return R"({"api_key": ")" + marker_ + R"(", "endpoint": ")" + cloud_.URL() + R"(", "station_id": "sweep-1"})";
  }

  // Runs the program to its end with this input and checks what it left.
  int Run(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
    Station s(args, dir_);
    if (!input.empty()) s.Write(input);
    s.CloseInput();
    int status = s.Wait(60s);
    Check(name, s);
    return status;
  }

  // The marker is nowhere in the process's output or in any file under the
  // test's folder, but the settings files.
  void Check(const std::string& name, const Station& s) {
    EXPECT_EQ(s.Out().find(marker_), std::string::npos) << name << ": standard output\n" << s.Out();
    EXPECT_EQ(s.Err().find(marker_), std::string::npos) << name << ": standard error\n" << s.Err();
    CheckFiles(name);
  }
  void CheckFiles(const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::string file = e.path().filename().string();
      if (file == "pellion-agent.json" || file.starts_with("pellion-agent-replaced-")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find(marker_), std::string::npos) << name << ": " << e.path() << "\n" << text.str();
    }
  }
  std::string Log() const { return (dir_ / "station.log").string(); }

  const std::string marker_ = makeMarker();
  StandIn cloud_;
  fs::path dir_;
};

TEST_F(MarkerSweep, SettingsThatCannotBeRead) {
  const std::string m = marker_;
  const std::pair<const char*, std::string> files[] = {
      {"a quote missing after the key", "{\n  \"api_key\": \"" + m + ",\n  \"sim\": true\n}\n"},
      {"the file ends inside the key", "{\"api_key\": \"" + m},
      {"the key without quotes", "{\"api_key\": " + m + "}"},
      {"a bad escape in the key", "{\"api_key\": \"" + m + "\\q\"}"},
      {"a control character in the key", "{\"api_key\": \"" + m + "\t\"}"},
      {"a wrong type beside the key", "{\"api_key\": \"" + m + "\", \"baud\": \"fast\"}"},
      {"a bad duration beside the key", "{\"api_key\": \"" + m + "\", \"expiry\": \"soon\"}"},
      {"nested too deep", "{\"api_key\": \"" + m + "\", \"pad\": " + std::string(40, '[') + std::string(40, ']') + "}"},
      {"400,000 levels",
       "{\"api_key\": \"" + m + "\", \"pad\": " + std::string(400'000, '[') + std::string(400'000, ']') + "}"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    Settings(text);
    EXPECT_EQ(Run(name, {"--sim", "--api-key", marker_, "--log-file", Log()}), 3);
    EXPECT_EQ(Run(name, {"--sim", "--log-file", Log()}), 3);
  }
}

// A key with a line break would add a header to every request the station
// sends: the start stops, from the file (status 3) and from the command line
// (status 2), and the complaint does not show the key.
TEST_F(MarkerSweep, AKeyWithALineBreakStopsTheStart) {
  Settings(R"({"api_key": ")" + marker_ + R"(\r\nX-Injected: 1", "endpoint": ")" + cloud_.URL() + R"("})");
  EXPECT_EQ(Run("in the file", {"--sim", "--log-file", Log()}), 3);
  Settings(Good());
  EXPECT_EQ(Run("on the command line", {"--sim", "--api-key", marker_ + "\r\nX-Injected: 1", "--log-file", Log()}), 2);
}

TEST_F(MarkerSweep, ListingsHelpAndBadFlags) {
  Settings(Good());
  const std::vector<std::string> runs[] = {
      {"--api-key", marker_, "--help"},         {"--api-key=" + marker_, "--frobnicate"},
      {"--api-key", marker_, "--list-reasons"}, {"--api-key", marker_, "--list-ports"},
      {"--api-key", marker_, "--baud", "fast"},
  };
  for (const auto& args : runs) Run(args.back(), args);
}

TEST_F(MarkerSweep, FatalStarts) {
  Settings(Good());
  LoopbackSocket taken(true);
  EXPECT_EQ(Run("port busy", {"--sim", "--ui", "--quiet", "--ui-port", std::to_string(taken.Port()), "--api-key",
                              marker_, "--log-file", Log()}),
            3);
  EXPECT_EQ(Run("port busy, file key", {"--sim", "--ui", "--quiet", "--ui-port", std::to_string(taken.Port())}), 3);
  EXPECT_EQ(Run("two jobs", {"--sim", "--release", "--write-blank", "--api-key", marker_, "--log-file", Log()}), 3);
  // A queue that cannot be kept: its folder is a file.
  std::ofstream(dir_ / "plain") << "x";
  Run("no queue",
      {"--sim", "--queue-file", (dir_ / "plain" / "queue.jsonl").string(), "--api-key", marker_, "--log-file", Log()});
}

// A run against a cloud that refuses the key, and the pharmacy name saved,
// then refused over a settings file torn next to the key.
TEST_F(MarkerSweep, ARunAndThePharmacyName) {
  Settings(Good());
  int uiPort = freePort();
  Station s({"--sim", "--ui", "--quiet", "--ui-port", std::to_string(uiPort), "--api-key", marker_, "--queue-file",
             (dir_ / "queue.jsonl").string(), "--ledger-file", (dir_ / "ledger.jsonl").string(), "--log-file", Log()},
            dir_);
  // The log goes to the file (and a copy to standard error).
  auto until = std::chrono::steady_clock::now() + 30s;
  httplib::Client ui("127.0.0.1", uiPort);
  auto post = [&](const std::string& name) {
    return ui.Post("/settings", R"({"pharmacy_name": ")" + name + R"("})", "application/json");
  };
  httplib::Result r = post("Elm Street");
  while ((!r || r->status == 503) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    r = post("Elm Street");
  }
  if (!r) {
    s.Signal(SIGTERM);
    s.Wait(10s);
  }
  ASSERT_TRUE(r) << s.Err();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.find(marker_), std::string::npos) << r->body;

  Settings("{\n  \"api_key\": \"" + marker_ + ",\n  \"pharmacy_name\": \"Elm Street\"\n}\n");
  r = post("Oak Lane");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409) << r->body;
  EXPECT_EQ(r->body.find(marker_), std::string::npos) << r->body;
  Settings("{\"api_key\": \"" + marker_ + "\", \"pad\": " + std::string(400'000, '[') + std::string(400'000, ']') +
           "}");
  r = post("Oak Lane");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409) << r->body;
  EXPECT_EQ(r->body.find(marker_), std::string::npos) << r->body;
  auto page = ui.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find(marker_), std::string::npos);

  // A fill scan with nothing after it, then the end of input.
  s.Write("RX1234567\n");
  s.CloseInput();
  if (s.Wait(30s) < 0) {
    s.Signal(SIGINT);
    s.Wait(30s);
  }
  Check("run", s);
  std::ifstream log(Log());
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("pharmacy_name not saved"), std::string::npos) << text.str();
}

TEST_F(MarkerSweep, Enrollment) {
  const std::string m = marker_;
  const std::string good = R"({"api_key": ")" + m + R"(", "endpoint": "https://api.example.test", "station_id": "s"})";
  auto with = [&](const std::string& rest) {
    return R"({"api_key": ")" + m + R"(", "endpoint": "https://api.example.test")" + rest + "}";
  };
  const std::pair<std::string, StandIn::Answer> answers[] = {
      {"AAAA2222", {200, good}},
      {"BBBB3333", {200, R"({"api_key": ")" + m + R"(", "endpoint": "http://evil.example"})"}},
      {"CCCC4444", {200, with(R"(, "Endpoint": "http://evil.example")")}},
      {"DDDD5555", {200, with(R"(, "baud": "fast")")}},
      {"EEEE6666", {200, with(R"(, "station_id": "\u001b[2J\r)" + m + R"(")")}},
      {"FFFF7777", {404, m}},
      {"GGGG8888", {500, m}},
      {"HHHH9999", {429, m}},
      {"JJJJ2345", {200, good, true}},
      {"KKKK2345", {200, "<html>" + m + "</html>"}},
      {"MMMM2345", {200, with(R"(, "pad": )" + std::string(400'000, '[') + std::string(400'000, ']'))}},
      {"NNNN2345", {200, R"({"api_key": ")" + m + R"("})"}},
      {"RRRR2345", {200, with(R"(, "api_key": ")" + m + R"(")")}},
  };
  const std::string out = (dir_ / "enrolled" / "pellion-agent.json").string();
  for (const auto& [code, answer] : answers) {
    cloud_.Set(code, answer);
    Run(code, {"enroll", "--code", code, "--endpoint", cloud_.URL(), "--out", out});
  }
  // Twice more, so an older file is set aside.
  cloud_.Set("SSSS2345", {200, good});
  EXPECT_EQ(Run("again", {"enroll", "--code", "SSSS2345", "--endpoint", cloud_.URL(), "--out", out}), 0);
  Run("key as a flag", {"enroll", "--api-key", m, "--code", "AAAA2222", "--endpoint", cloud_.URL()});
  Run("help", {"enroll", "--help"});
}

TEST_F(MarkerSweep, WizardAndLogonStart) {
  // Step 5 over a torn settings file (when this machine has a serial port to
  // pick), then over a good one; the set-up tests cover step 5 on any machine.
  Settings("{\n  \"api_key\": \"" + marker_ + ",\n  \"sim\": true\n}\n");
  Run("wizard, torn file", {"setup", "--sheet-path", (dir_ / "sheet.html").string(), "--wait", "10ms"},
      "\n\n1\nq\nn\n");
  Settings(Good());
  Run("wizard", {"setup", "--sheet-path", (dir_ / "sheet.html").string(), "--wait", "10ms"}, "\n\n1\nq\nn\n");
  Run("wizard flags", {"setup", "--api-key", marker_});
  Run("sheet", {"setup", "--sheet", "--sheet-path", (dir_ / "sheet2.html").string()});
  Run("install", {"--install-autostart", "--api-key", marker_});
  Run("install, key with =", {"--install-autostart", "--api-key=" + marker_, "--sim"});
  Run("remove", {"--remove-autostart", "--api-key", marker_});
}

// The supervisor logs the command line it starts the station with; the
// station it starts cannot start (a bad duration in the file), so both end.
TEST_F(MarkerSweep, Supervisor) {
  Settings(R"({"api_key": ")" + marker_ + R"(", "expiry": "soon"})");
  EXPECT_EQ(Run("supervise", {"--supervise", "--api-key", marker_, "--sim", "--log-file", Log()}), 3);
  EXPECT_EQ(Run("supervise, key with =", {"--supervise", "--api-key=" + marker_, "--sim"}), 3);
  EXPECT_EQ(Run("supervise, one dash", {"-supervise", "-api-key", marker_}), 3);
}

}  // namespace
