// The work-mode arbiter: which job owns the reader and the scanner.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "station/records.h"

namespace station {

inline const base::ErrorKind ErrNotAMode{"that is not a station mode"};
inline const base::ErrorKind ErrBusy{"this station is already busy with another job"};
inline const base::ErrorKind ErrFillInProgress{"a vial is part way through filling"};

// The mode a name stands for; ErrNotAMode for any other text.
base::Expected<WorkMode> ParseMode(std::string_view name);

// Wall time, for the stamps that records carry.
using Clock = std::function<base::Time()>;
// A clock that only moves forward, for deadlines: a step of the wall clock
// must not move them.
using Ticks = std::function<std::chrono::steady_clock::time_point()>;
using TickPoint = std::chrono::steady_clock::time_point;

class Arbiter {
 public:
  // idle: how long an untouched work mode lasts (5 minutes when not
  // positive). now: the wall clock (the system's local time when empty);
  // ticks: the clock of the idle deadline (the steady clock when empty).
  Arbiter(base::Duration idle, Clock now, Ticks ticks = nullptr);

  // Asks for mode m with reason r: true when the mode or its reason changed.
  base::Expected<bool> Request(WorkMode m, std::string_view r);
  WorkMode Mode() const;
  // Renews the idle deadline of a work mode.
  void Touch();
  // Returns the work mode that ran out, after returning to "fill".
  std::optional<WorkMode> Expire();
  // The mode record as of now, carrying message.
  ModeState State(std::string message) const;
  // Claims the reader for one blank-chip fill; only in "fill".
  bool Claim();
  void Release();

  base::Duration Idle() const { return idle_; }
  // How often the idle watcher looks: a quarter of the limit, between 1 ms
  // and 15 s.
  base::Duration WatchPeriod() const;

 private:
  void Set(WorkMode m, std::string_view r);

  const base::Duration idle_;
  const Clock now_;
  const Ticks ticks_;
  mutable std::mutex mu_;
  WorkMode mode_ = WorkMode::Fill;
  std::string reason_;
  base::Time since_;
  std::optional<TickPoint> deadline_;  // none in "fill"
  bool fill_busy_ = false;
};

}  // namespace station
