/*
 * Decides which single job may use the station. Fill is the resting mode: any work mode is entered
 * from it, and left by asking for Fill or by Expire once the idle limit has passed. Claim and
 * Release bracket one fill, and work requests are refused in between. Public methods that touch
 * the changing state take the mutex, while Set expects it to be held.
 */
#include "station/arbiter.h"

#include <algorithm>
#include <chrono>

namespace station {
// Compares against ModeName, so each spelling is defined in one place; the match is exact.
base::Expected<WorkMode> ParseMode(std::string_view name) {
  for (WorkMode m : {WorkMode::Fill, WorkMode::Release, WorkMode::VoidTap, WorkMode::BatchVoid}) {
    if (name == ModeName(m)) return m;
  }
  return base::Fail(ErrNotAMode);
}

Arbiter::Arbiter(base::Duration idle, Clock now, Ticks ticks)
    : idle_(idle > base::Duration::zero() ? idle : std::chrono::minutes(5)),
      now_(now ? std::move(now) : base::Now),
      ticks_(ticks ? std::move(ticks) : Ticks(std::chrono::steady_clock::now)) {
  since_ = now_();
}

// The answer says whether there is a new state to show, not whether the request was granted: a
// refusal is an error, and false is a granted request that changed nothing.
base::Expected<bool> Arbiter::Request(WorkMode m, std::string_view r) {
  std::lock_guard lock(mu_);
  if (m == WorkMode::Fill) {
    if (mode_ == WorkMode::Fill) return false;
    Set(WorkMode::Fill, "");
    return true;
  }
  if (fill_busy_) return base::Fail(ErrFillInProgress);
  if (mode_ == WorkMode::Fill) {
    Set(m, r);
    return true;
  }
  // Another job's request leaves the deadline alone. The same job's request renews it, even when
  // the answer is false.
  if (mode_ != m) return base::Fail(ErrBusy);
  deadline_ = ticks_() + idle_;
  // An empty reason keeps the current one. A changed reason does not restart since_.
  if (r.empty() || r == reason_) return false;
  reason_ = r;
  return true;
}

// Caller holds mu_. The start stamp comes from the wall clock and the deadline from the steady
// one.
void Arbiter::Set(WorkMode m, std::string_view r) {
  mode_ = m;
  reason_ = r;
  since_ = now_();
  deadline_.reset();
  if (m != WorkMode::Fill) deadline_ = ticks_() + idle_;
}

WorkMode Arbiter::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void Arbiter::Touch() {
  std::lock_guard lock(mu_);
  if (mode_ != WorkMode::Fill) deadline_ = ticks_() + idle_;
}

std::optional<WorkMode> Arbiter::Expire() {
  std::lock_guard lock(mu_);
  // Strictly after: with a 60 s limit, a check at exactly 60 s does not expire the mode.
  if (mode_ == WorkMode::Fill || !deadline_ || !(ticks_() > *deadline_)) return std::nullopt;
  WorkMode was = mode_;
  Set(WorkMode::Fill, "");
  return was;
}

ModeState Arbiter::State(std::string message) const {
  std::lock_guard lock(mu_);
  ModeState s;
  s.mode = mode_;
  s.reason = reason_;
  s.message = std::move(message);
  s.ts = Stamp(now_());
  // In fill, since and idle_seconds keep their defaults, as no limit is running.
  if (mode_ != WorkMode::Fill) {
    s.since = Stamp(since_);
    s.idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(idle_).count();
  }
  return s;
}

// Refused in a work mode without setting the flag, so a failed Claim needs no Release.
bool Arbiter::Claim() {
  std::lock_guard lock(mu_);
  if (mode_ != WorkMode::Fill) return false;
  fill_busy_ = true;
  return true;
}

void Arbiter::Release() {
  std::lock_guard lock(mu_);
  fill_busy_ = false;
}

// A 2 s limit gives 500 ms; 5 minutes would give 75 s and is capped at 15 s.
base::Duration Arbiter::WatchPeriod() const {
  return std::clamp<base::Duration>(idle_ / 4, std::chrono::milliseconds(1), std::chrono::seconds(15));
}

}  // namespace station
