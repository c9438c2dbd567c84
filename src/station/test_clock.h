// A clock that tests move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "station/arbiter.h"

namespace station::testing {

// Starts at 2025-03-04 09:00:00 UTC (written with a zero offset).
class FakeClock {
 public:
  FakeClock() {
    using namespace std::chrono;
    auto start = sys_days{year{2025} / 3 / 4} + hours(9);
    ns_->store(duration_cast<nanoseconds>(start.time_since_epoch()).count());
  }
  // The wall clock.
  Clock fn() const {
    return [ns = ns_] { return base::Time{base::SysTime(std::chrono::nanoseconds(ns->load())), 0}; };
  }
  // The steady clock, which moves with Advance only.
  Ticks ticks() const {
    return [ns = ticks_] { return TickPoint(std::chrono::nanoseconds(ns->load())); };
  }
  // Time passes.
  void Advance(base::Duration d) {
    *ns_ += d.count();
    *ticks_ += d.count();
  }
  // The wall clock is set (forward or back) while no time passes.
  void StepWall(base::Duration d) { *ns_ += d.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> ticks_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace station::testing
