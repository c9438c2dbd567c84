#include "desktop/traywire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "desktop/card_test_util.h"
#include "flow/screen.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A scanner record with the state its word names, as the page reads it.
station::Scanner scanner(std::string_view word, std::string port) {
  station::Scanner s;
  auto v = station::ParseScannerState(word);
  if (!v) ADD_FAILURE() << "no scanner state is worded " << word;
  s.state = v.value_or(station::ScannerState::None);
  s.port = std::move(port);
  return s;
}

TEST(TrayWiring, ScannerLine) {
  struct Case {
    std::string state, port, want;
  } cases[] = {
      {"waiting", "COM4", "COM4, not connected"},
      {"waiting", "", "not connected"},
      {"connected", "COM4", "COM4"},
      {"connected", "", "connected"},
      {"keyboard", "COM4", "keyboard"},
      {"", "", "keyboard"},
  };
  for (const auto& c : cases) EXPECT_EQ(scannerLine(scanner(c.state, c.port)), c.want) << c.state << c.port;
}

TEST(TrayWiring, NoStationScreenInTimeOrAborted) {
  TrayLink link;
  EXPECT_FALSE(link.waitForStationUI(200ms).has_value());
  base::Context abort = base::Context::WithCancel(base::Context::Background());
  abort.Cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(link.waitForStationUI(60s, abort).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the whole minute
  // An abort that comes while the tray waits wakes it.
  base::Context later = base::Context::WithCancel(base::Context::Background());
  std::thread aborter([&] { later.Cancel(); });
  EXPECT_FALSE(link.waitForStationUI(60s, later).has_value());
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The run tells the tray of its station screen: a tray that waits gets the
// screen's server as soon as it is up, and reaches the screen only until the
// run says it goes.
TEST(TrayWiring, TheTrayReachesTheScreenOnlyWhileTheRunHasItUp) {
  TrayLink link;
  EXPECT_FALSE(link.WithScreen([](Screen&) { FAIL() << "no screen is up yet"; }));
  station::ServerOptions so;
  so.addr = "127.0.0.1:0";
  auto server = station::New(so);
  ASSERT_TRUE(server.has_value());
  Screen screen(*server);
  std::optional<station::Server> got;
  std::thread tray([&] { got = link.waitForStationUI(60s); });
  link.ScreenUp(screen);
  tray.join();
  ASSERT_TRUE(got.has_value());
  got->Linked(0);
  EXPECT_EQ(screen.server().Stats().linked_today, 1);
  int calls = 0;
  EXPECT_TRUE(link.WithScreen([&](Screen& s) {
    EXPECT_EQ(&s, &screen);
    ++calls;
  }));
  link.ScreenDown();
  EXPECT_FALSE(link.WithScreen([&](Screen&) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST(TrayWiring, WithoutStationScreenTheMenuSaysNotStarted) {
  TrayLink link;
  tray::Menu menu({}, {});
  auto ctl = attachTray(link, menu, true, "", [] {
    auto c = base::Context::WithCancel(base::Context::Background());
    c.Cancel();
    return c;
  }());
  ASSERT_NE(ctl, nullptr);
  EXPECT_FALSE(ctl->enabled());
  EXPECT_EQ(menu.Items()[tray::kScanner].title, "Scanner: not started");
}

int freePort() {
  station::ServerOptions o;
  o.addr = "127.0.0.1:0";
  auto s = station::New(o);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s->Start().has_value());
  std::string addr = s->Addr();
  (void)s->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// Against a real station server: the menu's lines follow its records, and
// where no card window can be made the checkbox starts unchecked.
TEST(TrayWiring, MenuFollowsTheStationServer) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  StationUIOptions o;
  o.port = freePort();
  o.station = "ST-1";
  auto started = startStationUI(o);
  ASSERT_TRUE(started.has_value());
  std::optional<Screen> screen;
  screen.emplace(*started);
  TrayLink link;
  link.ScreenUp(*screen);
  tray::Config cfg;
  cfg.CardVisible = true;
  tray::Menu menu(cfg, {});
  auto ctl = attachTray(link, menu, true, "/var/log/pellion-agent.log");
  EXPECT_FALSE(ctl->enabled());
  EXPECT_FALSE(menu.Items()[tray::kShowCard].checked);

  screen->uiScanner(station::ScannerState::Waiting, "COM4", "");
  EXPECT_EQ(menu.Items()[tray::kScanner].title, "Scanner: COM4, not connected");
  screen->uiScanner(station::ScannerState::Keyboard, "COM9", "");
  EXPECT_EQ(menu.Items()[tray::kScanner].title, "Scanner: keyboard");
  screen->server().Linked(0);
  screen->server().Linked(0);
  EXPECT_EQ(menu.Items()[tray::kLinkedToday].title, "Linked today: 2");
  ctl->close();
  link.ScreenDown();
  screen.reset();
  base::SetLogOutput(nullptr);
  std::lock_guard lock(mu);
  bool noCard = false, logFile = false;
  for (const auto& l : lines) {
    noCard |= l.find("[card] no corner card: popup: ") != std::string::npos;
    logFile |= l.find("[tray] log file: /var/log/pellion-agent.log") != std::string::npos;
  }
  EXPECT_TRUE(noCard);
  EXPECT_TRUE(logFile);
}

// Links go through the flow's own publisher, which shows "bound" and then
// counts the link: the Linked card says the count the tray menu says.
TEST(TrayWiring, LinkedCardCountsAsTheMenuDoes) {
  StationUIOptions o;
  o.port = freePort();
  o.station = "ST-1";
  auto started = startStationUI(o);
  ASSERT_TRUE(started.has_value());
  Screen screen(*started);
  tray::Config cfg;
  cfg.CardVisible = true;
  tray::Menu menu(cfg, {});
  auto log = std::make_shared<cardtest::RecordingCard::Log>();
  auto ctl = attachCard(screen.server(), menu, std::make_unique<cardtest::RecordingCard>(log), true);
  EXPECT_TRUE(ctl->enabled());
  EXPECT_TRUE(menu.Items()[tray::kShowCard].checked);
  auto lastDetail = [&] {
    std::lock_guard lock(log->mu);
    for (auto it = log->calls.rbegin(); it != log->calls.rend(); ++it) {
      if (it->op == "show") return it->view.Detail;
    }
    return std::string("no card");
  };
  classify::FillData fill;
  fill.RxNumber = "RX77";
  const char* serials[] = {"7K3M9QXA", "8K3M9QXB", "9K3M9QXC"};
  for (int n = 1; n <= 3; ++n) {
    screen.uiSubmitted(binding::Outcome::Posted, 0, serials[n - 1], fill);
    std::string want = n == 1 ? "1 vial linked today" : fmt::format("{} vials linked today", n);
    EXPECT_EQ(lastDetail(), want + ". Tap it with any phone to double check.");
    EXPECT_EQ(menu.Items()[tray::kLinkedToday].title, fmt::format("Linked today: {}", n));
  }
  // A count that comes while another card stands changes nothing on it.
  screen.uiSubmitted(binding::Outcome::Queued, 1, "AK3M9QXD", fill);
  screen.server().Linked(1);
  EXPECT_EQ(lastDetail(), "The cloud is unreachable. This station sends it up by itself.");
  ctl->close();
}

TEST(TrayWiring, WorkEndingBeforeTheTrayIsReadyEndsTheRun) {
  int status = runWithTray([](TrayLink&) { return 7; }, {false, "ST-1", ""});
  EXPECT_EQ(status, 7);
}

TEST(TrayWiring, QuitRequestEndsTheWorkAndTheTray) {
  bool quitSeen = false;
  int status = runWithTray(
      [&quitSeen](TrayLink& link) {
        std::thread quitter([&link] {
          link.requestQuit();
          link.requestQuit();  // again: nothing
        });
        link.quitRequest().Wait();
        quitter.join();
        quitSeen = link.quitRequest().Done();
        return 3;
      },
      {true, "ST-1", ""});
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(quitSeen);
}

// The tray can end while the work still runs (Quit without the work seeing
// it): the run still waits for the work, which ends on its own later.
TEST(TrayWiring, TheWorkIsWaitedForWhenTheTrayEndsFirst) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, finished = false;
  std::jthread opener;
  int status = runWithTray(
      [&](TrayLink&) {
        tray::Quit();  // ends the tray's loop, now or as it starts
        opener = std::jthread([&] {
          std::this_thread::sleep_for(200ms);  // long after the tray has ended
          std::lock_guard lock(mu);
          go = true;
          cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
        finished = true;
        return 9;
      },
      {false, "ST-1", ""});
  std::lock_guard lock(mu);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status, 9);
}

}  // namespace
}  // namespace agent
