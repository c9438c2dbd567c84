// Calls a function once, from a thread of its own, when the process is asked
// to stop (interrupt or terminate on Linux; Ctrl+C, Ctrl+Break or the console
// closing on Windows).
#pragma once

#include <functional>
#include <memory>

namespace mock {

class StopOnSignal {
 public:
  explicit StopOnSignal(std::function<void()> fn);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  struct Impl;  // per platform
  std::unique_ptr<Impl> impl_;
};

}  // namespace mock
