#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tray
