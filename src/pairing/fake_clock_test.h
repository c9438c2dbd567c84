// A clock and timers that move only when the test says so.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pairing/engine.h"

namespace pairing::testing {

class FakeClock {
 public:
  FakeClock() { st_->now = base::InUTC(base::SysTime(std::chrono::hours(24 * 365 * 55))); }

  // With late_stops, Stop reports that the call is already under way and
  // leaves it to happen: the engine must then ignore it.
  void SetLateStops(bool late) {
    std::lock_guard lock(st_->mu);
    st_->late_stops = late;
  }

  NowFunc Now() {
    return [st = st_] {
      std::lock_guard lock(st->mu);
      return st->now;
    };
  }
  base::Time Current() { return Now()(); }

  AfterFunc After() {
    return [st = st_](base::Duration d, std::function<void()> fn) -> std::unique_ptr<Timer> {
      std::lock_guard lock(st->mu);
      Key key{st->now.instant + d, ++st->next_id};
      st->timers.emplace(key, std::move(fn));
      return std::make_unique<FakeTimer>(st, key);
    };
  }

  // Moves time forward, calling every timer that falls due on this thread,
  // in order.
  void Advance(base::Duration d) {
    std::unique_lock lock(st_->mu);
    base::SysTime target = st_->now.instant + d;
    for (;;) {
      auto first = st_->timers.begin();
      if (first == st_->timers.end() || first->first.first > target) break;
      st_->now.instant = first->first.first;
      std::function<void()> fn = std::move(first->second);
      st_->timers.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
    st_->now.instant = target;
  }

  std::size_t Scheduled() {
    std::lock_guard lock(st_->mu);
    return st_->timers.size();
  }

 private:
  using Key = std::pair<base::SysTime, std::uint64_t>;
  struct State {
    std::mutex mu;
    base::Time now;
    std::map<Key, std::function<void()>> timers;
    std::uint64_t next_id = 0;
    bool late_stops = false;
  };

  class FakeTimer : public Timer {
   public:
    FakeTimer(std::shared_ptr<State> st, Key key) : st_(std::move(st)), key_(key) {}
    ~FakeTimer() override { Stop(); }
    bool Stop() override {
      std::lock_guard lock(st_->mu);
      if (st_->late_stops) return false;
      return st_->timers.erase(key_) > 0;
    }

   private:
    std::shared_ptr<State> st_;
    Key key_;
  };

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace pairing::testing
