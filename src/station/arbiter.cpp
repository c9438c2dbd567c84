#include "station/arbiter.h"

#include <algorithm>
#include <chrono>

namespace station {
namespace {

bool IsMode(std::string_view m) {
  return m == kModeFill || m == kModeRelease || m == kModeVoidTap || m == kModeBatchVoid;
}

}  // namespace

Arbiter::Arbiter(base::Duration idle, Clock now, Ticks ticks)
    : idle_(idle > base::Duration::zero() ? idle : std::chrono::minutes(5)),
      now_(now ? std::move(now) : base::Now),
      ticks_(ticks ? std::move(ticks) : Ticks(std::chrono::steady_clock::now)) {
  since_ = now_();
}

base::Expected<bool> Arbiter::Request(std::string_view m, std::string_view r) {
  if (!IsMode(m)) return base::Fail(ErrNotAMode);
  std::lock_guard lock(mu_);
  if (m == kModeFill) {
    if (mode_ == kModeFill) return false;
    Set(kModeFill, "");
    return true;
  }
  if (fill_busy_) return base::Fail(ErrFillInProgress);
  if (mode_ == kModeFill) {
    Set(m, r);
    return true;
  }
  if (mode_ != m) return base::Fail(ErrBusy);
  deadline_ = ticks_() + idle_;
  if (r.empty() || r == reason_) return false;
  reason_ = r;
  return true;
}

void Arbiter::Set(std::string_view m, std::string_view r) {
  mode_ = m;
  reason_ = r;
  since_ = now_();
  deadline_.reset();
  if (m != kModeFill) deadline_ = ticks_() + idle_;
}

std::string Arbiter::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void Arbiter::Touch() {
  std::lock_guard lock(mu_);
  if (mode_ != kModeFill) deadline_ = ticks_() + idle_;
}

std::optional<std::string> Arbiter::Expire() {
  std::lock_guard lock(mu_);
  if (mode_ == kModeFill || !deadline_ || !(ticks_() > *deadline_)) return std::nullopt;
  std::string was = mode_;
  Set(kModeFill, "");
  return was;
}

ModeState Arbiter::State(std::string message) const {
  std::lock_guard lock(mu_);
  ModeState s;
  s.mode = mode_;
  s.reason = reason_;
  s.message = std::move(message);
  s.ts = Stamp(now_());
  if (mode_ != kModeFill) {
    s.since = Stamp(since_);
    s.idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(idle_).count();
  }
  return s;
}

bool Arbiter::Claim() {
  std::lock_guard lock(mu_);
  if (mode_ != kModeFill) return false;
  fill_busy_ = true;
  return true;
}

void Arbiter::Release() {
  std::lock_guard lock(mu_);
  fill_busy_ = false;
}

base::Duration Arbiter::WatchPeriod() const {
  return std::clamp<base::Duration>(idle_ / 4, std::chrono::milliseconds(1), std::chrono::seconds(15));
}

}  // namespace station
