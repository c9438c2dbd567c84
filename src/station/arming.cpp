/*
 * State machine for releasing one vial: off, armed, working, result, and back to off. Arm opens a
 * timed window, Tap takes the arming into work, Reading notes the serial, and Finish shows the
 * outcome until Clear or a new Arm. Cancel and Abandon return to off without a result. Each step
 * also sets the title, message and tone that State copies out for the screen. Nothing here acts
 * when the window runs out: the owner has to poll Due and end the arming.
 */
#include "station/arming.h"

#include <chrono>

namespace station {
namespace {

// Each text shown while armed or working has a tap and a scan variant, chosen by by_scan_, so the
// operator is told only what this station expects.
constexpr std::string_view kArmedTitleTap = "TAP THE VIAL TO RELEASE";
constexpr std::string_view kArmedTitleScan = "SCAN THE VIAL'S CODE TO RELEASE";
constexpr std::string_view kArmedMessageTap =
    "Lay the vial flat on the reader, or scan the serial printed on its Corvane sticker. This vial's chip will be "
    "released: it stops the chip opening directions that are no longer true. Nothing is written to the chip and it "
    "keeps its serial. Press Cancel if this is not what you meant.";
constexpr std::string_view kArmedMessageScan =
    "Scan the serial printed on the vial's Corvane sticker, the same code that is on the roll. This vial's chip will "
    "be released: it stops the chip opening directions that are no longer true. Nothing is written to the chip and "
    "it keeps its serial. Press Cancel if this is not what you meant.";
constexpr std::string_view kWorkingTitle = "Reading the vial";
constexpr std::string_view kWorkingMessageTap = "Keep it flat on the reader.";
constexpr std::string_view kWorkingMessageScan = "Looking up what that sticker is linked to.";
constexpr std::string_view kScannedMessageTap =
    "A label was scanned while this station was armed to release a vial. It was not taken and nothing was used up. "
    "Tap the vial you meant to release, or press Cancel and scan the label again.";
constexpr std::string_view kScannedMessageScan =
    "A label was scanned while this station was armed to release a vial. It was not taken and nothing was used up. "
    "Scan the code on the vial you meant to release, or press Cancel and scan the label again.";
constexpr std::string_view kDoingScan = "Scan the code on the vial you meant to release";

}  // namespace

// An empty clock or a window that is not positive falls back to a default, so later code calls
// both clocks without checking them.
Arming::Arming(base::Duration window, ArmBy by, Clock now, Ticks ticks)
    : window_(window > base::Duration::zero() ? window : kDefaultArmWindow),
      by_scan_(by == ArmBy::Scan),
      now_(now ? std::move(now) : base::Now),
      ticks_(ticks ? std::move(ticks) : Ticks(std::chrono::steady_clock::now)) {}

// Does not lock: Tap and Due call it with mu_ held. Without a deadline it is false, and the exact
// moment of the deadline still counts as inside the window.
bool Arming::PastWindow() const { return deadline_ && ticks_() > *deadline_; }

// Allowed from every step but working, where a release is already under way. From a result it
// replaces the outcome on screen.
bool Arming::Arm(bool afresh) {
  std::lock_guard lock(mu_);
  if (step_ == ArmStep::Working) return false;
  // Pressing again while armed keeps the id and only restarts the window, so an Abandon holding
  // that id still applies. With afresh the id moves on, say from 4 to 5, and a late Abandon(4)
  // does nothing.
  if (step_ != ArmStep::Armed || afresh) ++id_;
  step_ = ArmStep::Armed;
  serial_.clear();
  since_ = now_();
  // The window is measured in ticks; since_ above is wall time and serves only the stamps.
  deadline_ = ticks_() + window_;
  title_ = by_scan_ ? kArmedTitleScan : kArmedTitleTap;
  message_ = by_scan_ ? kArmedMessageScan : kArmedMessageTap;
  tone_ = Tone::Bad;
  return true;
}

// Checking and moving to working happen under one lock, so of two taps at once only one succeeds.
bool Arming::Tap(std::uint64_t* id) {
  std::lock_guard lock(mu_);
  if (step_ != ArmStep::Armed) return false;
  // A late tap is refused even if nobody has acted on Due yet. The step stays armed until it is
  // cancelled, abandoned or armed again.
  if (PastWindow()) return false;
  if (id != nullptr) *id = id_;
  step_ = ArmStep::Working;
  // Working has no time limit; it ends through Finish or Abandon.
  deadline_.reset();
  title_ = kWorkingTitle;
  message_ = by_scan_ ? kWorkingMessageScan : kWorkingMessageTap;
  tone_ = Tone::Warn;
  return true;
}

// Records the serial while working, so that State can show it before the outcome is known.
bool Arming::Reading(const std::string& serial) {
  std::lock_guard lock(mu_);
  if (step_ != ArmStep::Working) return false;
  serial_ = serial;
  return true;
}

// Only the message changes: the arming stays in force and its window is not extended.
bool Arming::Scanned() {
  std::lock_guard lock(mu_);
  if (step_ != ArmStep::Armed) return false;
  message_ = by_scan_ ? kScannedMessageScan : kScannedMessageTap;
  return true;
}

// The one transition without a condition: it sets a result from any step.
void Arming::Finish(const std::string& serial, std::string title, std::string message, Tone tone) {
  std::lock_guard lock(mu_);
  step_ = ArmStep::Result;
  // An empty serial keeps the one noted by Reading, so a failure can still name its vial.
  if (!serial.empty()) serial_ = serial;
  deadline_.reset();
  title_ = std::move(title);
  message_ = std::move(message);
  tone_ = tone;
}

// Works only while armed; once a tap is taken, this no longer stops the release. The message stays
// visible in the off step.
bool Arming::Cancel(std::string message) {
  std::lock_guard lock(mu_);
  if (step_ != ArmStep::Armed) return false;
  step_ = ArmStep::Off;
  serial_.clear();
  title_.clear();
  deadline_.reset();
  message_ = std::move(message);
  tone_ = Tone::Info;
  return true;
}

// Dismisses a result and, unlike Cancel, leaves no message. There is no deadline to drop, as
// Finish already did that.
bool Arming::Clear() {
  std::lock_guard lock(mu_);
  if (step_ != ArmStep::Result) return false;
  step_ = ArmStep::Off;
  serial_.clear();
  title_.clear();
  message_.clear();
  tone_ = Tone::None;
  return true;
}

// Unlike Cancel it also ends the working step, so the id must match: a caller holding an old id
// cannot end a newer arming.
bool Arming::Abandon(std::uint64_t id, std::string message) {
  std::lock_guard lock(mu_);
  if (id != id_ || (step_ != ArmStep::Armed && step_ != ArmStep::Working)) return false;
  step_ = ArmStep::Off;
  serial_.clear();
  title_.clear();
  deadline_.reset();
  message_ = std::move(message);
  tone_ = Tone::Info;
  return true;
}

std::uint64_t Arming::Id() const {
  std::lock_guard lock(mu_);
  return id_;
}

// Only reports. It stays true until another call moves the arming on or renews it.
bool Arming::Due() const {
  std::lock_guard lock(mu_);
  return step_ == ArmStep::Armed && PastWindow();
}

// Copies everything under one lock, so the step and its texts belong together.
ArmState Arming::State() const {
  std::lock_guard lock(mu_);
  ArmState s;
  s.step = step_;
  s.serial = serial_;
  s.title = title_;
  s.message = message_;
  s.tone = tone_;
  s.ts = Stamp(now_());
  // Outside the armed step the start, deadline and length keep their defaults, leaving nothing to
  // count down.
  if (step_ == ArmStep::Armed) {
    s.since = Stamp(since_);
    // The page counts down to this: the arming's wall time plus the window.
    s.deadline = Stamp(base::Time{since_.instant + window_, since_.offset_seconds});
    s.seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
  }
  return s;
}

// Needs no lock, since by_scan_ never changes after construction.
std::string Arming::Doing() const { return std::string(by_scan_ ? kDoingScan : kDoingTap); }

}  // namespace station
