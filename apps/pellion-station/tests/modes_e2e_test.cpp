// The built pellion-station in its chip modes as a process against the built
// mock: blank-chip mode and the console release session on the simulated
// reader, driven on standard input, stopped by Ctrl+C.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "binding/http.h"
#include "binding/mock_process_test_util.h"
#include "tests/station_process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Station;

// Each test gets a mock process and a folder of its own. It starts the station with Args, types
// its input, waits for the exit code, and only then reads the output and the mock's log, so the
// counts are taken when the station can send nothing more.
class ChipModes : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a station may stop reading or exit while a test is still writing to
  // it; the write then fails instead of killing the test program.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The process id and test name keep the ledger and queue files of tests running side by side
    // apart.
    dir_ = fs::temp_directory_path() / ("pellion-modes-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run that had the same process id would bring its old ledger and
    // queue along.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    mock_ = binding::testing::MockProcess::Start(PELLION_MOCK_BIN);
    ASSERT_NE(mock_, nullptr);
  }
  void TearDown() override {
    // mock_ is null when SetUp failed to start it, since TearDown runs even after a fatal failure
    // in SetUp. The log has to be read before the reset below.
    if (mock_) {
      EXPECT_EQ(mock_->Log().find("Sanitizer"), std::string::npos) << mock_->Log();
    }
    mock_.reset();
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // station starts. Each call replaces the earlier settings.
  void Settings(std::string_view text) { std::ofstream(dir_ / "pellion-agent.json") << text; }
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> a = {"--station",     "S1",
                                  "--endpoint",    mock_->URL(),
                                  "--ledger-file", (dir_ / "ledger.jsonl").string(),
                                  "--queue-file",  (dir_ / "queue.jsonl").string()};
    // The test's own options come after the defaults, so a test may give one again: the log file
    // test passes a second --station and counts on the later value being used.
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Counts the places where text occurs in the mock's whole log so far. It matches plain
  // substrings, so a short text such as "[bind] " counts the bindings of every serial.
  int MockSaid(const std::string& text) {
    std::string log = mock_->Log();
    int n = 0;
    for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  // Gives an empty string for a file that cannot be opened, so a missing file shows up as a failed
  // search in the caller.
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A serial claimed and bound at the mock, as a filled vial's is.
  void BindAtMock(const std::string& rx) {
    auto http = binding::NewHttpClient();
    // The answer's serial is not read: the body below names TEST000W, the first serial the mock
    // hands out. Call this once, before anything else claims.
    auto claim = http->Do(base::Context::Background(), {"POST", mock_->URL() + "/api/serials/claim", {}, "{}"});
    ASSERT_TRUE(claim && claim->status == 200);
    // rx goes into the JSON as it stands, so it must hold nothing that needs escaping. The
    // station_id differs from the S1 the tests look for in the mock's log.
    std::string body = R"({"serial":"TEST000W","rx_number":")" + rx +
                       R"(","ndc":"00002","sig":"take one","paired_at":"2025-03-04T09:15:02-05:00","station_id":"x"})";
    auto bind = http->Do(base::Context::Background(),
                         {"POST", mock_->URL() + "/api/bindings", {{"Content-Type", "application/json"}}, body});
    ASSERT_TRUE(bind && bind->status == 201);
  }

  fs::path dir_;
  std::unique_ptr<binding::testing::MockProcess> mock_;
};

TEST_F(ChipModes, BlankChipFillIsWrittenAndBound) {
  Settings(R"({"api_key": "k", "tag_url_prefix": "https://rx.example.org/t/"})");
  Station s(Args({"--write-blank", "--nfc-sim", "--sim"}), dir_);
  s.Write("1234567B\n");
  // Longer than the log will show: of the 70 characters the expected line keeps 48 and adds "...".
  s.Write(std::string(70, 'n') + "\n");
  s.Write("PX|RX1|00002|take one\n");
  // The end of input is what stops this run; the fill already sent must still be written and bound
  // before the exit.
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  std::vector<std::string> want = {
      "[start] flow: blank",
      "[start] blank-chip mode: scan a fill QR, then place a blank chip on the reader",
      "[skip] serial=1234567B ignored in blank-chip mode",
      "[skip] unknown scan \"" + std::string(48, 'n') + "...\"",
      "[scan] fill rx=RX1 ndc=00002",
      "[claim] serial=TEST000W source=server block_remaining=0",
      "[chip] place a blank chip on the reader (waiting up to 1m0s)",
      "[write] ok serial=TEST000W url=https://rx.example.org/t/TEST000W",
      "[post] ok serial=TEST000W rx=RX1",
      "[stop] scanner closed; final queue drain",
  };
  auto lines = s.LogLines();
  // Looks for want as an ordered subsequence, with other lines allowed in between. at moves on
  // only when want[at] is found, so if the claim line were missing it would stay at 5 whatever
  // followed, and the message would name that line.
  std::size_t at = 0;
  for (const auto& l : lines) {
    if (at < want.size() && l == want[at]) ++at;
  }
  EXPECT_EQ(at, want.size()) << "missing or out of order: " << (at < want.size() ? want[at] : "") << "\n" << s.Err();
  EXPECT_EQ(MockSaid("[bind] serial=TEST000W rx=RX1 ndc=00002 station=S1"), 1);
  EXPECT_NE(Read(dir_ / "ledger.jsonl").find("TEST000W"), std::string::npos);
  EXPECT_EQ(s.Err().find("not available in this build"), std::string::npos);
}

// A release done at the console leaves its record in the station's log file
// (the tray station's, beside the program), not only in the console window.
TEST_F(ChipModes, ReleaseSessionWritesTheStationsLogFile) {
  BindAtMock("RX1");
  // The log file lies beside the program, outside dir_, and can hold lines of other runs. A name
  // made from the process id and the clock picks out this one.
  const std::string station =
      fmt::format("log-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  Station s(Args({"--station", station, "--release", "--sim", "--nfc-sim", "--nfc-sim-serial", "TEST000W"}), dir_);
  // The empty line places the vial, r asks for a release, 1 picks dose_change and q ends the
  // session.
  s.Write("\nr\n1\nq\n");
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  const std::string log = Read(fs::path(PELLION_STATION_BIN).parent_path() / "pellion-station.log");
  auto at = log.find("[start] station=" + station + " ");
  ASSERT_NE(at, std::string::npos) << "the run's lines are not in the station's log file";
  // Searching from at keeps an earlier run's release of the same serial from passing for this one.
  EXPECT_NE(log.find("[release] ok serial=TEST000W reason=dose_change", at), std::string::npos);
  EXPECT_NE(s.Err().find("[release] ok serial=TEST000W reason=dose_change"), std::string::npos) << s.Err();
}

// A console release session started while the station runs: the station
// keeps the scanner's port, so the session reads the keyboard instead of
// failing on a port it cannot have, and says why.
TEST_F(ChipModes, AReleaseSessionBesideARunningStationLeavesItTheScanner) {
  BindAtMock("RX1");
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes the system choose a free one;
    // getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  Station running(Args({"--sim", "--ui", "--quiet", "--ui-port", std::to_string(port)}), dir_);
  // The session must find the station's screen already answering on the shared port, or it would
  // have no reason to leave the scanner alone.
  ASSERT_TRUE(running.WaitForErr("[ui] station UI on")) << running.Err();
  // The scanner port named here does not exist and --sim is not given, so a clean exit and a
  // release from typed lines show that the session turned to the keyboard.
  Station s(Args({"--release", "--port", (dir_ / "no-such-port").string(), "--nfc-sim", "--nfc-sim-serial", "TEST000W",
                  "--ui-port", std::to_string(port)}),
            dir_);
  s.Write("\nr\n1\nq\n");
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Out().find("Corvane Station is running on this PC, and it keeps the barcode scanner."), std::string::npos)
      << s.Out();
  EXPECT_NE(s.Err().find("[start] a station is running on this PC (screen port " + std::to_string(port) + ")"),
            std::string::npos)
      << s.Err();
  EXPECT_EQ(MockSaid("[release] serial=TEST000W reason=dose_change station=S1"), 1);
}

TEST_F(ChipModes, ReleaseSessionOnStandardInput) {
  BindAtMock("RX1");
  Station s(Args({"--release", "--sim", "--nfc-sim", "--nfc-sim-serial", "TEST000W"}), dir_);
  // Here b releases the vial and binds it again: 1 is the reason for the release, and the fill
  // scan gives the new prescription. That is why both released and re-bound count 1.
  s.Write("\nb\n1\nPX|RX2|00003|two daily\nq\n");
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Out().find("     rx       RX1\n"), std::string::npos) << s.Out();
  EXPECT_NE(s.Out().find("     released   1\n     re-bound   1\n"), std::string::npos) << s.Out();
  EXPECT_EQ(MockSaid("[release] serial=TEST000W reason=dose_change station=S1"), 1);
  EXPECT_EQ(MockSaid("[bind] serial=TEST000W rx=RX2 ndc=00003 station=S1"), 1);
  EXPECT_NE(s.Err().find("[stop] released=1 re-bound=1 voided=0 refused=0 skipped=0 queued=0\n"), std::string::npos);
  EXPECT_NE(s.Err().find("[stop] final queue drain\n"), std::string::npos);
}

TEST_F(ChipModes, BatchVoidWithAPresetReason) {
  BindAtMock("RX1");
  Station s(
      Args({"--batch-void", "--reason", "returned_to_stock", "--sim", "--nfc-sim", "--nfc-sim-serial", "TEST000W"}),
      dir_);
  // The answer counts only once the question is on the screen.
  s.Write("\n");
  EXPECT_TRUE(s.WaitForOut("  type y to confirm, anything else to skip> ")) << s.Out();
  s.Write("y\n");
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  // The reason came with --reason, so the session must not ask for one.
  EXPECT_EQ(s.Out().find("why?"), std::string::npos);
  EXPECT_NE(s.Out().find("     voided     1\n"), std::string::npos) << s.Out();
  EXPECT_EQ(MockSaid("[void] serial=TEST000W reason=returned_to_stock station=S1"), 1);
}

// A "y" piped in with the Enter that places the vial arrives before the
// question it would answer: nothing is voided.
TEST_F(ChipModes, BatchVoidAnswerTypedAheadVoidsNothing) {
  BindAtMock("RX1");
  Station s(
      Args({"--batch-void", "--reason", "returned_to_stock", "--sim", "--nfc-sim", "--nfc-sim-serial", "TEST000W"}),
      dir_);
  // Both lines go in one write, with no wait for the question in between.
  s.Write("\ny\n");
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Out().find("  type y to confirm, anything else to skip> "), std::string::npos) << s.Out();
  EXPECT_NE(s.Out().find("     voided     0\n     refused    0\n     skipped    1\n"), std::string::npos) << s.Out();
  EXPECT_EQ(MockSaid("[void] "), 0);
}

TEST_F(ChipModes, CtrlCAtTheVialPromptPrintsTheSummary) {
  Station s(Args({"--release", "--sim", "--nfc-sim"}), dir_);
  // Waiting for this line puts the signal into a session that is already running. The input stays
  // open, so only the signal can end it.
  ASSERT_TRUE(s.WaitForErr("[start] release mode: place a vial on the reader"));
  s.Signal(SIGINT);
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Err().find("[stop] signal received, shutting down"), std::string::npos);
  EXPECT_NE(s.Out().find("   SUMMARY\n"), std::string::npos);
  EXPECT_NE(s.Err().find("[stop] final queue drain"), std::string::npos);
}

// Whatever reaches standard input, in either mode: never a crash, never a
// hang, nothing written or bound from it.
TEST_F(ChipModes, AnyBytesOnStandardInput) {
  std::string noise;
  // 7919 is odd, so any 256 steps in a row give every byte value once; the noise is the same on
  // each run.
  for (unsigned i = 0; i < 4000; ++i) noise += static_cast<char>((i * 7919u) % 256u);
  // With the random line breaks gone, only those inserted next divide the noise. They land at 0,
  // 600 and so on up to 3000, leaving lines of 599 bytes and a longer tail.
  std::replace(noise.begin(), noise.end(), '\n', ' ');
  for (int i = 0; i < 6; ++i) noise.insert(noise.begin() + 600 * i, '\n');
  for (std::vector<std::string> mode : {std::vector<std::string>{"--write-blank", "--nfc-sim", "--sim"},
                                        std::vector<std::string>{"--release", "--nfc-sim", "--sim"}}) {
    SCOPED_TRACE(mode[0]);
    Station s(Args(mode), dir_);
    s.Write(noise);
    s.Write("\n" + std::string(2 << 20, 'x') + "\n");  // a line past the limit ends the input
    s.CloseInput();
    EXPECT_EQ(s.Wait(60s), 0) << s.Err();
  }
  // Both modes ran against the same mock, so these counts cover the two together.
  EXPECT_EQ(MockSaid("[bind] "), 0);
  EXPECT_EQ(MockSaid("[claim] "), 0);
}

TEST_F(ChipModes, StartsThatCannotGoOn) {
  {
    SCOPED_TRACE("pre-encoding fails");
    // With the serial added the address is 152 characters long: 23 up to the p's, 120 of them, a
    // slash and 8 for the serial.
    Settings(R"({"tag_url_prefix": "https://rx.example.org/)" + std::string(120, 'p') + R"(/"})");
    Station s(Args({"--release", "--sim", "--nfc-sim", "--nfc-sim-serial", "1234567B"}), dir_);
    // Nothing is typed and the input is not closed: the station has to give up by itself, with
    // exit code 3.
    EXPECT_EQ(s.Wait(), 3);
    EXPECT_NE(s.Err().find("nfc: pre-encoding the simulated chip with 1234567B: "), std::string::npos) << s.Err();
    EXPECT_NE(s.Err().find("Corvane could not reach the NFC reader."), std::string::npos);
  }
  {
    SCOPED_TRACE("release without input");
    // Replaces the long prefix of the first case, as both share dir_, and names no scanner port or
    // keyboard mode. The arguments below name none either.
    Settings("{}");
    Station s(Args({"--release", "--nfc-sim"}), dir_);
    EXPECT_EQ(s.Wait(), 3);
    EXPECT_NE(s.Err().find("no input: pass --sim (keyboard only) or --port <dev> (see --list-ports)\n\nCorvane does "
                           "not know where its scans are coming from.\n\nThe settings file has no scanner port and no "
                           "keyboard mode:\n\n" +
                           (dir_ / "pellion-agent.json").string()),
              std::string::npos)
        << s.Err();
  }
}

}  // namespace
