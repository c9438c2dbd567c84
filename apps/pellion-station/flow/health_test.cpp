/*
 * Checks the reader flags, the report built from them and the screen, and the running sender. The
 * report tests call heartbeatReport directly, while the sender tests let startHeartbeat post over
 * HTTP to a loopback server that keeps the parsed bodies, so a test can wait for the n-th beat.
 * Those tests cancel the context and drop the sender before the screen and the flags go out of
 * scope, since the sender's closures refer to both.
 */
#include "flow/health.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "flow/flow_test_util.h"
#include "nfc/errors.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::Screen;

// The steps build on each other: each expectation depends on the flags the earlier calls left
// behind.
TEST(ReaderFlags, NotedByTheChipCode) {
  ReaderFlags flags;
  flags.noteReaderExpected(false);
  flags.noteReaderPresent(true);
  EXPECT_EQ(flags.readerHealth(), true);
  flags.noteReader(base::Error(nfc::ErrChipRemoved));  // another error changes nothing
  EXPECT_EQ(flags.readerHealth(), true);
  // Wrapped the way a caller would pass it on, to show that the added context does not hide the
  // error.
  flags.noteReader(base::Error(nfc::ErrNoReader).Wrap("connect"));
  EXPECT_EQ(flags.readerHealth(), std::nullopt);  // neither present nor expected
  flags.noteReaderExpected(true);
  EXPECT_EQ(flags.readerHealth(), false);
  // A default Status is a success, so this goes through the Status overload and marks the reader
  // present.
  flags.noteReader(base::Status());
  EXPECT_EQ(flags.readerHealth(), true);
  flags.noteReaderDown();
  EXPECT_EQ(flags.readerHealth(), false);
  flags.noteReader(std::optional<base::Error>());
  EXPECT_EQ(flags.readerHealth(), true);
  // Each run's flags are its own.
  ReaderFlags other;
  flags.noteReaderDown();
  EXPECT_EQ(other.readerHealth(), true);
}

TEST(HeartbeatReport, WithoutAStationScreen) {
  ReaderFlags flags;
  // Both flags start true and both must be cleared: with either one left set, reader_ok would hold
  // a value.
  flags.noteReaderExpected(false);
  flags.noteReaderPresent(false);
  agent::Screen quiet;
  auto r = heartbeatReport(quiet, flags, station::WorkMode::BatchVoid);
  EXPECT_EQ(r.mode, "batch_void");
  EXPECT_EQ(r.binds_today, 0);
  EXPECT_TRUE(r.last_bind_at.IsZero());
  EXPECT_EQ(r.reader_ok, std::nullopt);
  EXPECT_TRUE(r.scanner_ok);
}

TEST(HeartbeatReport, FromTheStationScreen) {
  Screen screen;
  ReaderFlags flags;
  ASSERT_TRUE(screen.server.RequestMode(station::WorkMode::Release, "").has_value());
  screen.server.Linked(2);
  screen.server.Linked(0);
  screen.server.SetScanner(station::ScannerState::Waiting, "/dev/ttyACM0", "The scanner is not answering.");
  // The fallback is Fill while the server is in Release, so "release" can only have come from the
  // server.
  auto r = heartbeatReport(*screen.publisher, flags, station::WorkMode::Fill);
  EXPECT_EQ(r.mode, "release");
  EXPECT_EQ(r.binds_today, 2);
  EXPECT_EQ(r.last_bind_at, screen.server.LastLinked());
  EXPECT_FALSE(r.last_bind_at.IsZero());
  EXPECT_EQ(r.reader_ok, true);
  EXPECT_FALSE(r.scanner_ok);
  screen.server.SetScanner(station::ScannerState::Connected, "/dev/ttyACM0", "");
  EXPECT_TRUE(heartbeatReport(*screen.publisher, flags, station::WorkMode::Fill).scanner_ok);
}

// The cloud's heartbeat route on loopback.
class Cloud {
 public:
  Cloud() {
    server_.Post("/api/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      // httplib runs handlers on its own threads while the test thread reads bodies_, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      bodies_.push_back(nlohmann::json::parse(req.body));
      cv_.notify_all();
      res.status = 204;
    });
    // Bound here and not on the thread, so port_ is set and URL() works as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Cloud() {
    // httplib's stop() does nothing on a server that is not running yet, and join() would then
    // never return. The wait covers a test that ends before the thread has begun to listen, and
    // gives up after 10000 naps of 1 ms.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // n counts from 1 and must not be 0. The n-th body is returned even if more have arrived since;
  // none means fewer than n came within kWait.
  std::optional<nlohmann::json> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, testing::kWait, [&] { return bodies_.size() >= n; })) return std::nullopt;
    return bodies_[n - 1];
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  // Joined in the destructor before the members go: bodies_, cv_ and mu_ are destroyed ahead of
  // server_, whose handler uses them.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> bodies_;
};

TEST(StartHeartbeat, BeatsAtOnceAndOnEveryChangeOfWorkMode) {
  // Made before the sender starts, so that the start line is caught.
  LogLines log;
  Cloud cloud;
  Screen screen;
  ReaderFlags flags;
  flags.noteReaderExpected(false);
  flags.noteReaderPresent(false);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Declared after the cloud, the screen and the flags, so when a failed ASSERT returns early this
  // handle is destroyed before them.
  auto sender = startHeartbeat(ctx, *screen.publisher, flags, cloud.URL(), "k", "bench-2", station::WorkMode::Fill);
  EXPECT_EQ(sender->URL(), cloud.URL() + "api/heartbeat");
  EXPECT_EQ(log.With("[start] heartbeat: " + sender->URL() + " every 5m0s (station health only, nothing about a vial)")
                .size(),
            1u);

  auto first = cloud.Await(1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["mode"], "fill");
  EXPECT_EQ((*first)["station_id"], "bench-2");
  EXPECT_EQ((*first)["version"], "0.10.1");
  EXPECT_TRUE((*first)["reader_ok"].is_null());
  EXPECT_TRUE((*first)["last_bind_at"].is_null());
  // Health only: exactly these keys, nothing about a vial.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"binds_today", "last_bind_at", "mode", "reader_ok", "scanner_ok",
                                            "station_id", "uptime_seconds", "version"}));

  // The first beat is already in, so this change gets a body of its own. The regular interval is
  // five minutes and Await gives up after ten seconds, so the next body has to come from the ping.
  ASSERT_TRUE(screen.server.RequestMode(station::WorkMode::Release, "").has_value());
  auto second = cloud.Await(2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["mode"], "release");
  // The watch compares with the mode before, not with the one at the start: going back to Fill is
  // a change from Release and earns a third beat.
  ASSERT_TRUE(screen.server.RequestMode(station::WorkMode::Fill, "").has_value());
  auto third = cloud.Await(3);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["mode"], "fill");

  ctx.Cancel();
  sender.reset();
  // One beat at the start, one for Release and one for Fill. A ping for the replayed mode record
  // would have added a fourth.
  EXPECT_EQ(cloud.Count(), 3u);
  // A mode change after the sender is gone is harmless.
  ASSERT_TRUE(screen.server.RequestMode(station::WorkMode::Release, "").has_value());
}

// The day's count is read from its file: after a restart the same day the
// stats record and the heartbeat's body say what they said before, with a
// station screen and without one.
TEST(StartHeartbeat, TheDaysCountSurvivesARestart) {
  const classify::FillData fill{"RX4471", "00093-7180-56", "Take one tablet by mouth daily", "en"};
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "with a screen" : "without a screen");
    // The clock reading gives each pass a directory of its own, so the pass without a screen does
    // not inherit the count of the one before.
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("pellion-health-count-{}", std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string file = (dir / std::string(station::kDayCountFileName)).string();
    // One run, with its screen or its quiet publisher, and what it links.
    struct Run {
      // start fills exactly one of the two, depending on shown. publisher() falls back to quiet
      // without checking it, so start has to run first.
      std::optional<Screen> screen;
      std::optional<agent::Screen> quiet;
      agent::Screen& publisher() { return screen ? *screen->publisher : *quiet; }
    };
    auto start = [&](Run& r) {
      // A new DayCount over the same file for each run, so the second run can learn the count only
      // from the file.
      auto count = std::make_shared<station::DayCount>(file);
      if (shown) {
        r.screen.emplace(station::ArmBy::Scan, station::RunFlow::TwoScan, station::Ticks{},
                         std::vector<station::ReasonOption>{}, base::Duration{}, count);
      } else {
        r.quiet.emplace(count);
      }
    };
    {
      // The inner block destroys the whole first run before the second one opens the file, as a
      // restart would.
      Run first;
      start(first);
      // One link posted and one merely queued: both count, which makes 2.
      first.publisher().uiSubmitted(binding::Outcome::Posted, 0, "K7M2P9QX", fill);
      first.publisher().uiSubmitted(binding::Outcome::Queued, 1, "B4TCH01X", fill);
      EXPECT_EQ(first.publisher().linkedToday().linked, 2);
    }

    Run again;
    start(again);
    if (shown) {
      auto stats = again.screen->records.Of<station::Stats>();
      ASSERT_FALSE(stats.empty());
      // This run has linked nothing itself, so the 2 was read back from the file.
      EXPECT_EQ(stats.front().linked_today, 2);
    }
    Cloud cloud;
    ReaderFlags flags;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto sender = startHeartbeat(ctx, again.publisher(), flags, cloud.URL(), "k", "bench-2", station::WorkMode::Fill);
    auto beat = cloud.Await(1);
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["binds_today"], 2);
    // The time of the last link comes back as well; without one the body would carry null here.
    EXPECT_TRUE((*beat)["last_bind_at"].is_string());
    ctx.Cancel();
    sender.reset();
    std::filesystem::remove_all(dir);
  }
}

// Each beat moves the cloud indicator: a cloud that answers shows online
// without waiting for a link, one that does not shows offline.
TEST(StartHeartbeat, TheCloudIndicatorFollowsEveryBeat) {
  struct Case {
    const char* name;
    bool answers;
    bool was;  // the indicator before the beat
  };
  // In both rows the indicator starts opposite to what the beat should show, so a beat that left
  // it alone would fail the test.
  const Case cases[] = {{"the cloud answers again", true, false}, {"the cloud went away", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Cloud cloud;
    Screen screen;
    screen.server.SetCloud(c.was);
    // Drops the records made so far, the one from SetCloud among them. The Await below accepts any
    // Status and would otherwise return an old one.
    screen.records.Clear();
    ReaderFlags flags;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // Nothing listens on port 1.
    std::string endpoint = c.answers ? cloud.URL() : "http://127.0.0.1:1/";
    auto sender = startHeartbeat(ctx, *screen.publisher, flags, endpoint, "k", "bench-2", station::WorkMode::Fill);
    // The beat sent at the start is enough to move the indicator; no link is made in this test.
    auto status = screen.records.Await<station::Status>([](const station::Status&) { return true; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->cloud, c.answers);
    ctx.Cancel();
    sender.reset();
  }
}

}  // namespace
}  // namespace agent
