// The serial-port source on a real COM port: under wine, two COM ports mapped
// to a pair of pseudo-terminals joined by socat (com_test_wine.sh sets them
// up). The test writes on the feed port as the scanner would, and the source
// reads the scan port.
//   PELLION_TEST_SCAN_PORT  the port the source reads (e.g. COM41)
//   PELLION_TEST_FEED_PORT  the other end (e.g. COM42)
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <random>
#include <thread>

#include "scanner/lines.h"
#include "scanner/port_source.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class States {
 public:
  StateFunc Func() {
    return [this](PortState s, const std::optional<base::Error>& err) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      too_long_ = too_long_ || (err && err->Is(ErrLineTooLong));
      if (err) errors_.push_back(err->message());
      cv_.notify_all();
    };
  }
  // The errors reported with the states, for a failure's message.
  std::string Errors() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& e : errors_) all += e + "\n";
    return all;
  }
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
  std::vector<std::string> errors_;
};

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    scan_ = env("PELLION_TEST_SCAN_PORT");
    std::string feed = env("PELLION_TEST_FEED_PORT");
    if (scan_.empty() || feed.empty()) GTEST_SKIP() << "no COM port pair (run through com_test_wine.sh)";
    auto opened = OpenPort(feed, 9600);
    ASSERT_TRUE(opened) << opened.error().message();
    feed_ = std::move(*opened);
  }
  void TearDown() override {
    if (feed_) feed_->Close();
  }

  // What the scanner sends.
  void Send(std::string_view bytes) {
    auto st = feed_->Write(bytes);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::unique_ptr<PortSource> Start(States& states) {
    Config cfg;
    cfg.Port = scan_;
    cfg.Baud = 9600;
    cfg.RetryInterval = 10ms;
    cfg.OnState = states.Func();
    return NewPortSource(std::move(cfg));
  }

  std::string scan_;
  std::shared_ptr<Port> feed_;
};

std::optional<std::string> receive(Source& s) { return s.Scans().ReceiveFor(20s); }

// A read returns the few bytes that came, not only a full buffer: a scan
// must not wait in the port for the next one.
TEST_F(ComPort, ReadReturnsWhatHasArrived) {
  auto opened = OpenPort(scan_, 9600);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Port> port = std::move(*opened);
  Send("12");
  // A read that waits for a full buffer would never return: a watchdog
  // closes the port then, and the read fails instead of hanging the test.
  std::mutex mu;
  std::condition_variable cv;
  bool read = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return read; })) port->Close();
  });
  std::string got;
  char buf[4096];
  while (got.size() < 2) {
    auto n = port->Read(buf);
    if (!n) break;
    got.append(buf, *n);
  }
  {
    std::lock_guard lock(mu);
    read = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_EQ(got, "12");
  // Then a read with nothing to come waits until the port is closed.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    port->Close();
  });
  auto n = port->Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrClosed)) << n.error().message();
}

TEST_F(ComPort, EachScanArrivesWhileThePortStaysOpen) {
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  struct Case {
    std::vector<std::string_view> writes;
    std::string_view want;
  };
  const Case cases[] = {
      {{"1234567B\r"}, "1234567B"},
      {{"PX|123|456|take one\r\n"}, "PX|123|456|take one"},
      {{"https://x.example/f?rx=1&ndc=2\r"}, "https://x.example/f?rx=1&ndc=2"},
      {{"\n00000000\r\n"}, "00000000"},
      {{"VSUF", "CR.\r"}, "VSUFCR."},  // one scan in two pieces
  };
  for (const Case& c : cases) {
    for (std::string_view w : c.writes) Send(w);
    EXPECT_EQ(receive(*src), c.want);
  }
  EXPECT_EQ(src->Scans().TryReceive(), std::nullopt);
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(states.Get(), (std::vector<PortState>{PortState::Connected, PortState::Closed})) << states.Errors();
}

// A read that ended with nothing after a quiet spell is made again: a scan
// after a while without any still arrives.
TEST_F(ComPort, AScanAfterAQuietSpellArrives) {
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  std::this_thread::sleep_for(2500ms);  // longer than a read waits for its first character
  Send("QUIET01\r");
  EXPECT_EQ(receive(*src), "QUIET01");
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(states.Get(), (std::vector<PortState>{PortState::Connected, PortState::Closed})) << states.Errors();
}

TEST_F(ComPort, CloseEndsTheWaitOnAQuietPort) {
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  Send("A1\r");
  EXPECT_EQ(receive(*src), "A1");
  std::this_thread::sleep_for(50ms);  // the next read is waiting
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(states.Get(), (std::vector<PortState>{PortState::Connected, PortState::Closed}));
  EXPECT_EQ(src->Scans().Receive(), std::nullopt);
}

TEST_F(ComPort, ABurstLargerThanTheReadsArrivesWhole) {
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  std::mt19937 rng(42);
  std::string noise(50000, '\0');
  for (char& c : noise) c = static_cast<char>('A' + rng() % 26);
  std::thread writer([&] { Send(noise + "\rEND\r"); });
  auto line = receive(*src);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), noise.size()) << states.Errors();
  EXPECT_TRUE(*line == noise) << "the burst came back changed";
  EXPECT_EQ(receive(*src), "END");
  writer.join();
  EXPECT_TRUE(src->Close());
}

TEST_F(ComPort, OverLongLineIsDroppedAndReadingGoesOn) {
  States states;
  auto src = Start(states);
  ASSERT_TRUE(states.WaitFor(1));
  std::thread writer([&] { Send(std::string(kPortLineMax + 5000, 'Z') + "\rOK\r"); });
  std::optional<std::string> line;
  do {
    line = receive(*src);
    ASSERT_TRUE(line);
  } while (!line->ends_with("OK"));
  writer.join();
  EXPECT_TRUE(states.TooLong());
  EXPECT_LT(line->size(), kPortLineMax);
  EXPECT_TRUE(src->Close());
}

TEST(ComPortOpen, AMissingPortFailsAtOnceNamingIt) {
  auto src = OpenSerialPort("COM250");
  ASSERT_FALSE(src);
  EXPECT_NE(src.error().message().find("COM250"), std::string::npos) << src.error().message();
}

}  // namespace
}  // namespace scanner
