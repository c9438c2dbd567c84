#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tray/tray.h"

namespace tray {
namespace {

// One process-wide quit: each case runs in a process of its own.
TEST(TrayRun, ReturnsWhenQuitIsChosen) {
  std::atomic<bool> quitCalled{false};
  Config c;
  c.OnQuit = [&] { quitCalled = true; };
  auto st = tray::Run(c, [](Menu& m) {
    m.SetScanner("COM3");
    m.Click(kQuit);
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(quitCalled.load());
}

TEST(TrayRun, QuitFromAnywhereEndsTheLoopEvenBeforeItRuns) {
  std::thread([] { Quit(); }).join();
  auto st = tray::Run({}, {});
  EXPECT_TRUE(st.has_value());
  Quit();  // again: nothing
}

// The actions of the tray's clicks end before Run returns, even when a
// handle of the menu outlives the tray: they may use what Run's caller holds.
TEST(TrayRun, ReturnsOnlyAfterTheActionsOfItsClicks) {
  std::mutex mu;
  std::condition_variable cv;
  bool quitting = false, released = false;
  std::atomic<bool> opened{false};
  // Lets the open action go a while after Quit was chosen: a Run that does
  // not wait for it returns before.
  std::thread releaser([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return quitting; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  std::optional<Menu> kept;
  Config c;
  c.OnOpenStation = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    opened = true;
  };
  c.OnQuit = [&] {
    std::lock_guard lock(mu);
    quitting = true;
    cv.notify_all();
  };
  auto st = tray::Run(c, [&](Menu& m) {
    kept = m;
    m.Click(kOpenStation);
    m.Click(kQuit);
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(opened.load());
  releaser.join();
}

}  // namespace
}  // namespace tray
