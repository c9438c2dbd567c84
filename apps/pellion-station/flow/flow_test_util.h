// Test helpers for the station flow, the screen messages and the heartbeat:
// a station server that is real but does not listen (records and observers
// work without it), a recorder of the records it sends, and a catcher of
// log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"
#include "flow/screen.h"
#include "station/server.h"

namespace agent::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

class Records {
 public:
  station::Observer Fn() {
    return [this](const station::Record& r) {
      std::lock_guard lock(mu_);
      all_.push_back(r);
      cv_.notify_all();
    };
  }
  template <typename T>
  std::vector<T> Of() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& r : all_) {
      if (const T* t = std::get_if<T>(&r)) out.push_back(*t);
    }
    return out;
  }
  // Waits until n records of kind T satisfy pred; the n-th of them.
  template <typename T, typename Pred>
  std::optional<T> Await(Pred pred, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    std::optional<T> found;
    cv_.wait_for(lock, kWait, [&] {
      std::size_t seen = 0;
      for (const auto& r : all_) {
        if (const T* t = std::get_if<T>(&r); t && pred(*t) && ++seen == n) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<station::Record> all_;
};

// Catches every log line while it lives.
class LogLines {
 public:
  LogLines() {
    base::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() { base::SetLogOutput(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain text.
  std::vector<std::string> With(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Await(const std::string& text, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) ++seen;
      }
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A station server that does not listen, with its records recorded, and the
// publisher over it that the code under test is handed.
struct Screen {
  // ticks, when given, is the clock of the arming's window and of the work
  // mode's idle limit; reasons, the reason list the pages offer; idle, when
  // given, is both the idle limit and the arming's window; count, the day's
  // count (one in memory when none).
  explicit Screen(station::ArmBy arm_by = station::ArmBy::Scan, station::RunFlow flow = station::RunFlow::TwoScan,
                  station::Ticks ticks = {}, std::vector<station::ReasonOption> reasons = {}, base::Duration idle = {},
                  std::shared_ptr<station::DayCount> count = nullptr) {
    station::ServerOptions o;
    o.day_count = std::move(count);
    o.ticks = std::move(ticks);
    o.mode_idle = idle;
    o.arm_window = idle;
    o.reasons = std::move(reasons);
    o.addr = "127.0.0.1:0";
    o.version = "0.10.1";
    o.station = "bench-2";
    o.flow = flow;
    o.arm_by = arm_by;
    auto s = station::New(std::move(o));
    EXPECT_TRUE(s.has_value());
    server = *s;
    server.AddObserver(records.Fn());
    publisher.emplace(server);
  }
  ~Screen() {
    publisher.reset();  // closes the server
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Records records;
  station::Server server;
  std::optional<agent::Screen> publisher;
};

}  // namespace agent::testing
