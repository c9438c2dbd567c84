// The serial-port source against a pseudo-terminal standing in for a USB
// scanner; a symbolic link plays the port name that survives a re-plug.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "scanner/lines.h"
#include "scanner/port_source.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds both ends of one pseudo-terminal: the tests write to the master as the scanner would, and
// the source opens the slave by its path. The slave is held open here too, so the pair outlasts
// the source closing its own descriptor and opening the name again.
class Pty {
 public:
  Pty() {
    char name[256];
    EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    // Raw mode is needed because a terminal's usual settings turn CR into LF, echo input and hold
    // it back until a line ends; the source would then never see the CR that ends a scan.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    name_ = name;
  }
  ~Pty() { Unplug(); }
  const std::string& Name() const { return name_; }
  // Loops because a write may take only part of the bytes. It blocks while the terminal's buffer
  // is full, so long input has to be written from a second thread while the test receives.
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Closing the master hangs up the line for whoever has the slave open. The descriptors become
  // -1, so the destructor does nothing after an explicit unplug.
  void Unplug() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// Collects what the source reports; mu_ guards it because the test reads while the source may be
// reporting.
class States {
 public:
  // The returned function keeps a pointer to this object, so a States must outlive its source. The
  // tests declare it first, which destroys it last.
  StateFunc Func() {
    return [this](PortState s, const std::optional<base::Error>& err) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      too_long_ = too_long_ || (err && err->Is(ErrLineTooLong));
      cv_.notify_all();
    };
  }
  // Counts reports since the start rather than looking for a state: after Connected and Waiting,
  // WaitFor(3) returns with the next report, whichever it is. False means 20 s went by.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return states_.size() >= n; });
  }
  std::vector<PortState> Get() {
    std::lock_guard lock(mu_);
    return states_;
  }
  bool TooLong() {
    std::lock_guard lock(mu_);
    return too_long_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PortState> states_;
  bool too_long_ = false;
};

class PtySource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run side by side from sharing a directory
    // and so a port name.
    dir_ = fs::temp_directory_path() / ("pellion-pty-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    link_ = (dir_ / "scanner").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Points the port name at a (new) pseudo-terminal.
  void Plug(const Pty& pty) {
    // The link is made under a second name and renamed into place, so a source that is retrying
    // finds either no port or a complete link, and an old link is replaced in one step.
    fs::path tmp = dir_ / "scanner.new";
    fs::remove(tmp);
    fs::create_symlink(pty.Name(), tmp);
    fs::rename(tmp, link_);
  }

  // Unplugs the scanner: the port name goes first, as a USB device node
  // does, so it never points at a pseudo-terminal number that another test
  // running beside this one has been given since.
  void Unplug(Pty& pty) {
    fs::remove(link_);
    pty.Unplug();
  }

  // The short default retry lets a re-plug be noticed quickly; a test of Close passes a long one
  // to show that Close does not wait for it.
  std::unique_ptr<PortSource> Start(States& states, base::Duration retry = 10ms) {
    Config cfg;
    cfg.Port = link_;
    cfg.Baud = 9600;
    cfg.RetryInterval = retry;
    cfg.OnState = states.Func();
    return NewPortSource(std::move(cfg));
  }

  fs::path dir_;
  std::string link_;
};

// Gives nothing both when Scans() is closed and when no line came within 20 s.
std::optional<std::string> receive(Source& s) { return s.Scans().ReceiveFor(20s); }

TEST_F(PtySource, CodesEndedByCrOrCrLfArriveOnce) {
  Pty pty;
  Plug(pty);
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  pty.Write("1234567B\r");
  pty.Write("PX|123|456|take one\r\n");
  pty.Write("https://x.example/f?rx=1&ndc=2\r");
  // The LF belongs to the CR of the write before, so a CR LF pair split over two writes must not
  // yield an empty scan or a second copy.
  pty.Write("\n00000000\r\n");
  EXPECT_EQ(receive(*src), "1234567B");
  EXPECT_EQ(receive(*src), "PX|123|456|take one");
  EXPECT_EQ(receive(*src), "https://x.example/f?rx=1&ndc=2");
  EXPECT_EQ(receive(*src), "00000000");
  EXPECT_EQ(src->Scans().TryReceive(), std::nullopt);
  EXPECT_TRUE(src->Close());
  // Closed is reported here because the port was open when Close was called; a source closed while
  // waiting ends its reports with Waiting.
  EXPECT_EQ(states.Get(), (std::vector<PortState>{PortState::Connected, PortState::Closed}));
}

TEST_F(PtySource, UnplugReportsWaitingOnceAndReplugConnectedOnce) {
  auto pty = std::make_unique<Pty>();
  Plug(*pty);
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  pty->Write("A1\r");
  EXPECT_EQ(receive(*src), "A1");

  Unplug(*pty);
  ASSERT_TRUE(states.WaitFor(2));
  std::this_thread::sleep_for(100ms);  // several failed attempts to reopen: still one report
  EXPECT_EQ(states.Get().size(), 2u);

  // The old Pty is already unplugged, so destroying it on assignment closes nothing.
  pty = std::make_unique<Pty>();
  Plug(*pty);
  ASSERT_TRUE(states.WaitFor(3));
  pty->Write("B2\r\n");
  EXPECT_EQ(receive(*src), "B2");

  Unplug(*pty);  // a second unplug reports waiting again
  ASSERT_TRUE(states.WaitFor(4));
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(states.Get(), (std::vector<PortState>{PortState::Connected, PortState::Waiting, PortState::Connected,
                                                  PortState::Waiting}));
}

TEST_F(PtySource, CloseWhileTheScannerIsUnpluggedReturnsAtOnce) {
  States states;
  // With an hour between attempts, a Close that sat out the retry wait would hang the test.
  auto src = Start(states, 1h);  // no pseudo-terminal behind the name yet
  ASSERT_TRUE(states.WaitFor(1));
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(states.Get(), std::vector<PortState>{PortState::Waiting});
}

TEST_F(PtySource, OverLongLineIsDroppedAndReadingGoesOn) {
  Pty pty;
  Plug(pty);
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  // Written from its own thread because the terminal may not hold this much: the write can finish
  // only while the source keeps reading.
  std::thread writer([&] { pty.Write(std::string(kPortLineMax + 5000, 'Z') + "\rOK\r"); });
  // The source gives up on the line, reopens the port and reads on: what is
  // left of the line arrives glued to OK.
  std::optional<std::string> line;
  do {
    line = receive(*src);
    ASSERT_TRUE(line);
  } while (!line->ends_with("OK"));
  writer.join();
  EXPECT_TRUE(states.TooLong());
  // A line of kPortLineMax bytes or more is an error, so whatever does arrive must be shorter.
  EXPECT_LT(line->size(), kPortLineMax);
}

TEST_F(PtySource, ArbitraryBytesNeverStopTheSource) {
  Pty pty;
  Plug(pty);
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(rng() % 256);
  std::thread writer([&] {
    pty.Write(noise);
    // The leading CR ends whatever line the noise left open, so END is not lost in it.
    pty.Write("\rEND\r");
  });
  std::optional<std::string> line;
  do {
    line = receive(*src);
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->empty());
  } while (!line->ends_with("END"));
  writer.join();
  EXPECT_TRUE(src->Close());
}

// Opening directly reports a missing port to the caller, where the retrying source would report
// Waiting and try again.
TEST(OpenSerialPort, FailsAtOnceForAMissingPort) {
  auto src = OpenSerialPort("/nonexistent/pellion-scanner");
  ASSERT_FALSE(src);
  EXPECT_NE(src.error().message().find("/nonexistent/pellion-scanner"), std::string::npos);
}

TEST(OpenSerialPort, ReadsAnOpenPort) {
  Pty pty;
  auto src = OpenSerialPort(pty.Name());
  ASSERT_TRUE(src) << src.error().message();
  pty.Write("1234567B\r\n");
  EXPECT_EQ(receive(**src), "1234567B");
}

// An empty list passes as well, so the test also holds on a machine without serial ports.
TEST(ListPorts, NamesExistingDevices) {
  auto ports = ListPorts();
  ASSERT_TRUE(ports) << ports.error().message();
  for (const auto& p : *ports) {
    EXPECT_TRUE(p.starts_with("/dev/")) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
  }
}

}  // namespace
}  // namespace scanner
