/*
 * Drives Menu directly, with no icon or tray loop behind it, and checks its item list, its setters
 * and which clicks reach which Config callbacks. Callbacks run on tasks of their own, so they
 * report into the mutex-guarded Calls log or into atomics. The log is read once the tasks have
 * ended, which the tests bring about by letting the Menu leave an inner scope. The last two tests
 * hold an action back on purpose, to see how the menu behaves while it is still under way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/tray.h"

namespace tray {
namespace {

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a test can sort and count it freely.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return log;
  }
};

// The callbacks keep a reference to calls, so calls must be declared before the Menu and outlive
// its tasks.
Config config(Calls& calls, bool card = true) {
  Config c;
  c.Tooltip = "Corvane Station: ST-1";
  c.CardVisible = card;
  c.OnOpenStation = [&] { calls.add("open"); };
  c.OnToggleCard = [&](bool on) { calls.add(on ? "card on" : "card off"); };
  c.OnQuit = [&] { calls.add("quit"); };
  return c;
}

TEST(Menu, ItemsTopToBottom) {
  Calls calls;
  for (bool card : {true, false}) {
    Menu m(config(calls, card), {});
    auto items = m.Items();
    // ASSERT stops here on a wrong count, because the loop below indexes want by the item's
    // position and an eighth item would read past its end.
    ASSERT_EQ(items.size(), 7u);
    struct Want {
      std::string title, tooltip;
      Kind kind;
      bool enabled, checked;
    } want[] = {
        {"Open Station", "Open the full station screen in your browser", Kind::Item, true, false},
        {"Show corner card", "Show the small card in the corner of the screen", Kind::Checkbox, true, card},
        {"", "", Kind::Separator, false, false},
        {"Linked today: 0", "Vials linked at this station today", Kind::Item, false, false},
        {"Scanner: starting up", "Where scans are coming from", Kind::Item, false, false},
        {"", "", Kind::Separator, false, false},
        {"Quit Corvane", "Stop the Corvane agent", Kind::Item, true, false},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].title, want[i].title) << i;
      EXPECT_EQ(items[i].tooltip, want[i].tooltip) << i;
      EXPECT_EQ(items[i].kind, want[i].kind) << i;
      EXPECT_EQ(items[i].enabled, want[i].enabled) << i;
      EXPECT_EQ(items[i].checked, want[i].checked) << i;
    }
    EXPECT_EQ(m.Tooltip(), "Corvane Station: ST-1");
  }
}

TEST(Menu, EmptyTooltipIsTheProductName) {
  Menu m({}, {});
  EXPECT_EQ(m.Tooltip(), "Corvane Station");
}

TEST(Menu, LinesFollowTheSetters) {
  Menu m({}, {});
  m.SetLinkedToday(12);
  m.SetScanner("COM4, not connected");
  m.SetCardVisible(true);
  auto items = m.Items();
  EXPECT_EQ(items[kLinkedToday].title, "Linked today: 12");
  EXPECT_EQ(items[kScanner].title, "Scanner: COM4, not connected");
  EXPECT_TRUE(items[kShowCard].checked);
}

TEST(Menu, ToggleTwiceRestoresTheStateAndCallsBack) {
  Calls calls;
  {
    Menu m(config(calls, true), {});
    m.Click(kShowCard);
    // The check mark flips inside Click itself, so it can be read at once; only the callback runs
    // later.
    EXPECT_FALSE(m.Items()[kShowCard].checked);
    m.Click(kShowCard);
    EXPECT_TRUE(m.Items()[kShowCard].checked);
  }  // waits for the click tasks
  auto log = calls.get();
  // The two callbacks run on separate tasks and may log in either order. Sorting puts "card off"
  // first, since 'f' comes before 'n'.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"card off", "card on"}));
}

TEST(Menu, ClicksRunTheirActionsOnTasksAndQuitOnce) {
  Calls calls;
  std::atomic<int> loopQuits{0};
  {
    Menu m(config(calls), [&] { ++loopQuits; });
    m.Click(kOpenStation);
    m.Click(kOpenStation);
    m.Click(kLinkedToday);  // information only
    m.Click(kScanner);
    m.Click(2);  // separator
    m.Click(99);
    m.Click(-1);
    m.Click(kQuit);
    m.Click(kQuit);
  }
  auto log = calls.get();
  EXPECT_EQ(std::count(log.begin(), log.end(), "open"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "quit"), 1);
  // Two opens and one quit make three entries, so the clicks on information lines, the separator
  // and positions outside the menu logged nothing.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(loopQuits.load(), 1);
}

TEST(Menu, QuitMayBlockWithoutHoldingUpTheMenu) {
  Calls calls;
  std::mutex gate;
  std::unique_lock held(gate);
  Config c = config(calls);
  c.OnQuit = [&] {
    std::lock_guard wait(gate);  // blocks until the test lets it go
    calls.add("quit");
  };
  std::atomic<int> loopQuits{0};
  Menu m(std::move(c), [&] { ++loopQuits; });
  m.Click(kQuit);
  m.Click(kShowCard);  // answered while Quit waits
  EXPECT_FALSE(m.Items()[kShowCard].checked);
  // The loop is ended only after OnQuit has returned, so the count stays 0 while the gate is held.
  EXPECT_EQ(loopQuits.load(), 0);
  // Must come before the end of the test: m is destroyed first and waits for the quit task, which
  // could never finish with the gate still locked.
  held.unlock();
}

// The tray's end waits for an action under way (it may use what the tray's
// owner holds) and keeps later clicks from starting any.
TEST(Menu, EndTasksWaitsForTheActionUnderWayAndStopsLaterClicks) {
  std::mutex mu;
  std::condition_variable cv;
  // All three are guarded by mu: the action sets started, the test sets ending, and the releaser
  // sets released.
  bool started = false, ending = false, released = false;
  std::atomic<int> opened{0};
  Config c;
  c.OnOpenStation = [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    ++opened;
  };
  Menu m(std::move(c), {});
  m.Click(kOpenStation);
  {
    // Makes sure the action is really running before EndTasks is called.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // Lets the action go a while after EndTasks has begun: an EndTasks that
  // does not wait returns before.
  std::thread releaser([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ending; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  {
    std::lock_guard lock(mu);
    ending = true;
    cv.notify_all();
  }
  m.EndTasks();
  // Checked before joining the releaser, so the 1 can only come from EndTasks having waited.
  EXPECT_EQ(opened.load(), 1);
  releaser.join();
  m.Click(kOpenStation);
  m.EndTasks();
  // released is still true, so an action started by the late click would have run through and made
  // this 2.
  EXPECT_EQ(opened.load(), 1);
}

}  // namespace
}  // namespace tray
