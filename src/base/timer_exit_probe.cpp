// A program whose timer callback is still running when main returns. It
// prints, at the very end of the program, whether the callback had returned
// by then: the timer thread is the program's, joined at its exit, so the
// callback always has.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "base/timer.h"

namespace {

// Made before the first timer, so it goes after the timer thread's owner.
struct witness {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, leaving = false, ended = false;
  ~witness() {
    std::lock_guard lock(mu);
    std::printf("%s\n", ended ? "the callback ended before the exit" : "the callback still ran at the exit");
    std::fflush(stdout);
  }
};

witness& seen() {
  static witness w;
  return w;
}

}  // namespace

int main() {
  witness& w = seen();
  // A handle that is never destroyed (destroying it would wait for the
  // callback): only the end of the program waits for it.
  alignas(base::Timer) static unsigned char handle[sizeof(base::Timer)];
  new (handle) base::Timer(std::chrono::nanoseconds(0), [&w] {
    {
      std::unique_lock lock(w.mu);
      w.started = true;
      w.cv.notify_all();
      w.cv.wait(lock, [&] { return w.leaving; });
    }
    // Past main's end: a thread nobody joins is still here when the
    // witness looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(w.mu);
    w.ended = true;
  });
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.started; });
  w.leaving = true;
  w.cv.notify_all();
  return 0;
}
