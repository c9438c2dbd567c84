// Release actions run in reverse order of their registration when the
// stack goes out of scope: each resource's release is arranged when it is
// acquired.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace base {

class DeferStack {
 public:
  DeferStack() = default;
  DeferStack(const DeferStack&) = delete;
  DeferStack& operator=(const DeferStack&) = delete;
  ~DeferStack() { RunAll(); }

  void Push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  // Runs every action now, last pushed first.
  void RunAll() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace base
