// One-shot timers whose callbacks run on a shared timer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// A pending call of a function after a delay. The callback runs on the
// process's timer thread: it must be short and must never wait on anything
// that may wait on a timer. Destroying the handle stops the timer and, when
// the callback is running on another thread at that moment, waits for it to
// return, so a callback never outlives what it captured. The timer thread
// belongs to the program: it is joined when the program exits, after the
// callback under way; timers still pending then never run.
class Timer {
 public:
  Timer() = default;
  Timer(std::chrono::nanoseconds delay, std::function<void()> fn);
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Cancels the call; true when it had not run yet.
  bool Stop();
  // Stops the timer and schedules fn anew after delay.
  void Reset(std::chrono::nanoseconds delay, std::function<void()> fn);
  bool Active() const;

 private:
  std::uint64_t id_ = 0;
};

}  // namespace base
