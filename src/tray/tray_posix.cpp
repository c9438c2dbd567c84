// No notification area here: the menu exists without an icon, and the loop
// waits for Quit.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tray/running.h"
#include "tray/tray.h"

namespace tray {

base::Status Run(Config c, std::function<void(Menu&)> onReady) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Menu menu(std::move(c), [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::jthread ready;
  if (onReady) ready = std::jthread([&] { onReady(menu); });
  setRunning(&menu);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  setRunning(nullptr);
  if (ready.joinable()) ready.join();
  menu.EndTasks();
  return {};
}

}  // namespace tray
