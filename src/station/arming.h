// The arming record: the one-click release's state machine.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "station/arbiter.h"
#include "station/records.h"

namespace station {

// How long an arming waits when no window is given.
inline constexpr base::Duration kDefaultArmWindow = std::chrono::seconds(60);

inline const base::ErrorKind ErrStillReleasing{"this station is still releasing the vial that was just tapped"};

inline constexpr std::string_view kDisarmCancelled = "Cancelled. Nothing was changed.";
inline constexpr std::string_view kDisarmTimedOut =
    "Nothing was tapped or scanned for a minute, so the station disarmed itself. Nothing was changed.";

// How an armed release is completed: by tapping the vial on the reader, or by
// scanning the code on its sticker.
enum class ArmBy { Tap, Scan };

class Arming {
 public:
  // window: how long an arming waits (60 s when not positive). now: the
  // wall clock of the stamps; ticks: the clock of the window (the steady
  // clock when empty).
  Arming(base::Duration window, ArmBy by, Clock now, Ticks ticks = nullptr);

  // Each transition answers whether it applied.
  // afresh: a new arming even if one is armed (its work mode has ended).
  bool Arm(bool afresh = false);
  // Tap answers, in id, which arming it moved on.
  bool Tap(std::uint64_t* id = nullptr);
  bool Reading(const std::string& serial);
  bool Scanned();
  void Finish(const std::string& serial, std::string title, std::string message, Tone tone);
  bool Cancel(std::string message);
  bool Clear();
  // Ends arming id while it is still armed or working, without a result: to
  // "off" with message and tone "info".
  bool Abandon(std::uint64_t id, std::string message);
  // Which arming this is: a new one each time the station is armed afresh
  // (a press while armed renews the same one).
  std::uint64_t Id() const;
  // An untouched arming whose window has passed.
  bool Due() const;

  ArmState State() const;
  // What to do next, for messages that hold a fill label off.
  std::string Doing() const;

 private:
  const base::Duration window_;
  const bool by_scan_;
  // An armed window that has run out (lock held).
  bool PastWindow() const;

  const Clock now_;
  const Ticks ticks_;
  mutable std::mutex mu_;
  ArmStep step_ = ArmStep::Off;
  std::uint64_t id_ = 0;
  std::string serial_;
  base::Time since_;                   // when it was armed, for the page
  std::optional<TickPoint> deadline_;  // while armed
  std::string title_;
  std::string message_;
  Tone tone_ = Tone::None;
};

// ArmDoing's answer when there is no station server.
inline constexpr std::string_view kDoingTap = "Tap the vial you meant to release";

}  // namespace station
