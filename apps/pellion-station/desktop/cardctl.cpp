/*
 * Decides what one small corner card shows, from station records and timers. The free functions
 * turn a record into a cardPlan without touching shared state; the controller picks between the
 * plan for the latest fill state and a standing card for an alert or an offline scanner, and
 * applyLocked hands the winner to the card and arms its clear timer. Handlers and timer callbacks
 * meet under one mutex, and generation numbers let a late callback see that it is out of date.
 * While the card is switched off the handlers go on recording, so switching it on can rebuild the
 * view from what was kept.
 */
#include "desktop/cardctl.h"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "base/timer.h"
#include "flow/screen.h"
#include "serials/provider.h"

namespace agent {
namespace {

constexpr const char* kDot = " \xC2\xB7 ";  // a middle dot between spaces

// Fits base::Timer to the pairing::Timer interface, so the controller can hold real timers and
// ones from a caller's own after function alike.
class RealTimer : public pairing::Timer {
 public:
  RealTimer(base::Duration d, std::function<void()> fn) : timer_(d, std::move(fn)) {}
  bool Stop() override { return timer_.Stop(); }

 private:
  base::Timer timer_;
};

std::string summary(const station::State& s) {
  if (!s.rx.empty() && !s.ndc.empty()) return "Rx " + s.rx + kDot + "NDC " + s.ndc;
  if (!s.rx.empty()) return "Rx " + s.rx;
  if (!s.ndc.empty()) return "NDC " + s.ndc;
  return "Fill captured";
}

// Begins with the dot because the text is appended to a detail line. A deadline that does not
// parse gives an empty string, so the line stays as it was. Zero covers both a passed deadline and
// less than half a second left.
std::string countdownText(const std::string& deadline, base::Time now) {
  auto [secs, ok] = secondsLeft(deadline, now);
  if (!ok) return "";
  if (secs == 0) return fmt::format("{}clearing now", kDot);
  if (secs == 1) return fmt::format("{}1 second left", kDot);
  return fmt::format("{}{} seconds left", kDot, secs);
}

// Returns a reference to one of its arguments. A literal passed as fallback becomes a temporary
// that dies at the end of the calling statement, so the result must be used or copied there.
const std::string& orText(const std::string& given, const std::string& fallback) {
  return given.empty() ? fallback : given;
}

// The card's detail box holds two lines: the station's long messages, which
// the station screen shows whole, get a shorter wording of the card's own
// with the same meaning. Any other message is shown as given.
const std::string& cardWording(const std::string& message) {
  // Built once, on the first call. The keys come from the same functions that word the station's
  // messages, so a reworded message still finds its row. The match is on the whole text: a message
  // with anything added is shown as given.
  static const std::vector<std::pair<std::string, std::string>> kShorter = {
      {uiLinkedChipMessage(),
       "Chip already linked, nothing written. Lift that vial off, place the next, then scan again."},
      {uiNotSavedMessage(), "Not linked: the cloud was unreachable and saving failed. Scan again with a fresh chip."},
      {uiAlreadyBoundMessage(),
       "The cloud already has this serial, so nothing was changed. Scan again with a fresh chip."},
      {uiWrittenAlreadyBoundMessage(),
       "Chip now opens another fill's directions. Do not hand it out: remove the chip, scan again."},
      {uiBindKeyRejectedMessage(),
       "Not linked: the cloud refused this station's key. Ask the pharmacist to check api_key."},
      {uiClaimMessage(base::Error(serials::ErrKeyRejected)),
       "The cloud refused this station's key: ask the pharmacist to check api_key."},
  };
  for (const auto& [given, shorter] : kShorter) {
    if (message == given) return shorter;
  }
  // This is the caller's own string, not a copy, so it must outlive the use of the result; detail
  // copies it at once.
  return message;
}

// The detail for a state: its message in the card's wording, or the fallback.
std::string detail(const std::string& message, const std::string& fallback) {
  return message.empty() ? fallback : cardWording(message);
}

// A dwell of 0 arms no clear timer, so the view stays until something replaces it. Countdown is
// off here; the Fill branch of cardView turns it on itself.
cardPlan shown(popup::View v, base::Duration dwell) { return {std::move(v), true, dwell, false}; }

}  // namespace

std::pair<std::int64_t, bool> secondsLeft(const std::string& deadline, base::Time now) {
  auto parsed = base::ParseRFC3339(deadline);
  if (!parsed) return {0, false};
  auto left = parsed->instant - now.instant;
  // A passed deadline is still a valid one: it gives 0 with true, which reads as "clearing now",
  // while false drops the countdown text altogether.
  if (left <= base::Duration::zero()) return {0, true};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // Adding half a second before the whole-number division rounds to the nearest: 1499 ms gives
  // 1999 / 1000 = 1, 1500 ms gives 2000 / 1000 = 2, and 499 ms gives 0.
  return {(ms + 500) / 1000, true};
}

cardPlan cardView(std::int64_t linkedToday, const station::State& s, base::Time now) {
  using namespace std::chrono_literals;
  using enum station::FillState;
  const station::FillState st = s.state;
  if (st == Fill) {
    popup::View v;
    v.Badge = s.replaced ? "Label replaced" : "Fill captured";
    v.Title = orText(s.message, "Place one blank chip");
    v.Detail = (s.replaced ? "Replaced the previous label. " : "") + summary(s);
    v.Tone = popup::Tone::Slate;
    // Any non-empty deadline makes the label pending, even one that does not parse: the card then
    // has Cancel and is rendered every second, but shows no seconds.
    bool pending = !s.deadline.empty();
    if (pending) v.Detail += countdownText(s.deadline, now);
    v.Cancel = pending;
    cardPlan p = shown(std::move(v), 0s);
    p.countdown = pending;
    return p;
  }
  // The count can still lack this very link when the view is first built; onStats renders the card
  // again once the new count arrives.
  if (st == Bound) {
    std::string count =
        linkedToday == 1 ? std::string("1 vial linked today") : fmt::format("{} vials linked today", linkedToday);
    return shown({"Linked", "Vial linked, stick the label on", count + ". Tap it with any phone to double check.",
                  s.serial, popup::Tone::Good},
                 4s);
  }
  if (st == Queued) {
    return shown({"Saved here", "Vial linked, waiting to send",
                  "The cloud is unreachable. This station sends it up by itself.", s.serial, popup::Tone::Hold},
                 6s);
  }
  if (st == Expired) {
    return shown({"Label cleared", "Label cleared, scan again",
                  detail(s.message, "Nothing was linked and nothing was used up."), "", popup::Tone::Hold},
                 5s);
  }
  if (st == RefusedOrder) {
    return shown({"Nothing to link", "Scan the fill label first",
                  detail(s.message, "Scan the fill label first, then the sticker on the vial. Nothing was used up."),
                  "", popup::Tone::Hold},
                 6s);
  }
  if (st == Writing) {
    return shown({"Working", s.step == station::FillStep::Link ? "Linking the vial" : "Writing the chip, hold it still",
                  summary(s), s.serial, popup::Tone::Working},
                 0s);
  }
  if (st == NoChip) {
    return shown(
        {"Nothing linked", "No chip was placed for this fill",
         detail(s.message, "Scan the fill label again when the vial is ready."), s.serial, popup::Tone::Stop, true},
        0s);
  }
  // Has to be tested before the plain WriteFailed branch below, which would otherwise catch this
  // case and talk about a chip.
  if (st == WriteFailed && s.step == station::FillStep::Sticker) {
    // The two-scan flow writes no chip: its sticker's link was refused.
    return shown({"Not linked", "The sticker was not linked",
                  detail(s.message, "Nothing was changed. Scan the label again with a fresh sticker."), s.serial,
                  popup::Tone::Stop, true},
                 0s);
  }
  if (st == WriteFailed) {
    return shown({"Not linked", "The chip was not written",
                  detail(s.message, "Set that chip aside and scan the fill label again. A fresh serial is ready."),
                  s.serial, popup::Tone::Stop, true},
                 0s);
  }
  if (st == RefusedMulti) {
    return shown({"Stopped for safety", "Two chips, remove old label",
                  detail(s.message,
                         "Nothing was written and nothing was linked. Peel the old label fully off, then scan again."),
                  "", popup::Tone::Stop, true},
                 0s);
  }
  // A state without a branch above gets an empty plan, which hides the card or leaves it to a
  // standing card.
  return {};
}

cardPlan scannerPlan(const station::Scanner& s) {
  if (s.state != station::ScannerState::Waiting) return {};
  return shown(
      {"Scanner offline", "The scanner is not connected",
       orText(s.message, "Check the scanner's USB cable, then scan the label again."), "", popup::Tone::Stop, true},
      base::Duration::zero());
}

cardPlan alertPlan(const station::Alert& a) {
  // With serial A1 and rx 77 this starts "Serial A1 (Rx 77): the cloud"; without an rx the
  // brackets are left out too.
  std::string detail = "Serial " + a.serial + (a.rx.empty() ? "" : " (Rx " + a.rx + ")") +
                       ": the cloud did not take its link. Read the warning on the station screen.";
  return shown({"Warning", "Do not hand this vial out", std::move(detail), a.serial, popup::Tone::Stop, true},
               base::Duration::zero());
}

cardController::cardController(std::unique_ptr<popup::Card> card, bool enabled, pairing::NowFunc now,
                               pairing::AfterFunc after)
    : card_(std::move(card)), now_(std::move(now)), after_(std::move(after)), enabled_(enabled) {
  if (!now_) now_ = [] { return base::Now(); };
  if (!after_) {
    after_ = [](base::Duration d, std::function<void()> fn) -> std::unique_ptr<pairing::Timer> {
      return std::make_unique<RealTimer>(d, std::move(fn));
    };
  }
}

cardController::~cardController() { close(); }

// Records of any other kind are ignored.
void cardController::observe(const station::Record& r) {
  if (const auto* s = std::get_if<station::State>(&r)) {
    onState(*s);
  } else if (const auto* s = std::get_if<station::Stats>(&r)) {
    onStats(*s);
  } else if (const auto* s = std::get_if<station::Scanner>(&r)) {
    onScanner(*s);
  } else if (const auto* s = std::get_if<station::Status>(&r)) {
    onStatus(*s);
  }
}

void cardController::onStats(const station::Stats& s) {
  std::lock_guard lock(mu_);
  if (linkedToday_ == s.linked_today) return;
  // Stored before the checks below, so the count stays right while the card is off and is there
  // when it is switched on again.
  linkedToday_ = s.linked_today;
  // A link is published as "bound" first and counted right after: the
  // Linked card on show takes the new count (its dwell runs on unchanged).
  if (closed_ || !enabled_ || !card_ || !onCard_ || onCard_->state != station::FillState::Bound) return;
  // Goes to the card directly: applyLocked would drop the running clear timer and start the 4 s
  // dwell over.
  card_->Show(cardView(linkedToday_, *onCard_, now_()).view);
}

void cardController::onState(const station::State& s) {
  // Declared before the lock on purpose. Locals are destroyed in reverse order, so mu_ is released
  // first and the replaced timers are destroyed after it. The other methods with a drop list rely
  // on the same order.
  Timers drop;
  std::lock_guard lock(mu_);
  if (closed_) return;
  cardPlan plan = cardView(linkedToday_, s, now_());
  last_ = s;
  // showCurrentLocked measures from here how much of a timed view's dwell is left.
  lastAt_ = now_();
  vialSticky_ = plan.view.Sticky;
  showingScanner_ = false;
  onCard_ = s;
  if (!plan.show) onCard_.reset();
  // A fill state with a view of its own takes the card even from a standing card; the standing
  // card returns when a state has nothing to show or a timed view runs out.
  if (!plan.show && scannerStandsLocked()) {
    plan = standingLocked();
    showingScanner_ = true;
    vialSticky_ = false;
  }
  // Each new state either restarts the ticker for its own deadline or stops it, so the countdown
  // of an earlier label cannot draw over a later result.
  if (plan.countdown) {
    startCountdownLocked(s, drop);
  } else {
    stopCountdownLocked(drop);
  }
  applyLocked(plan, drop);
}

void cardController::onScanner(const station::Scanner& s) {
  Timers drop;
  std::lock_guard lock(mu_);
  if (closed_) return;
  scannerDown_ = scannerPlan(s);
  scannerDismissed_ = false;  // a new scanner state: a new outage is shown again
  standingChangedLocked(drop);
}

void cardController::onStatus(const station::Status& s) {
  Timers drop;
  std::lock_guard lock(mu_);
  if (closed_) return;
  const std::string newest = s.alerts.empty() ? std::string() : s.alerts.back().id;
  // The same status can arrive repeatedly; without this return, each one would bring back an alert
  // already dismissed. An empty alert list also counts as a change once an alert was stored, and
  // takes its card away.
  if (newest == alertId_) return;
  alertId_ = newest;
  alert_ = s.alerts.empty() ? cardPlan{} : alertPlan(s.alerts.back());
  alertDismissed_ = false;  // a newer alert is shown again
  standingChangedLocked(drop);
}

void cardController::standingChangedLocked(Timers& drop) {
  if (vialSticky_) return;  // a sticky fill result keeps the card; the standing card waits
  const cardPlan standing = standingLocked();
  // Nothing stands and nothing stood, so whatever fill view is on the card is left alone.
  if (!standing.show && !showingScanner_) return;
  showingScanner_ = standing.show;
  onCard_.reset();
  // A pending label gets the card back, but a timed view that the standing card replaced does not:
  // the empty plan applied below hides the card.
  if (!standing.show && counting_) {
    onCard_ = counting_;
    // Nothing stands any more while a fill label is still pending: its
    // countdown takes the card again.
    applyLocked(cardView(linkedToday_, *counting_, now_()), drop);
    return;
  }
  applyLocked(standing, drop);
}

bool cardController::dismiss() {
  Timers drop;
  std::lock_guard lock(mu_);
  // Despite its name, showingScanner_ is also set while an alert is on the card, so both kinds are
  // dismissed here.
  if (closed_ || !showingScanner_) return false;
  // A standing card is not a fill state: it goes away here until it changes
  // (an alert is read only on the station screen), and what it stood over
  // (the scanner card, a pending label's countdown) comes back.
  if (alert_.show && !alertDismissed_) {
    alertDismissed_ = true;
  } else {
    scannerDismissed_ = true;
  }
  // With an alert over an offline scanner, the first dismiss puts the alert away and shows the
  // scanner card here; the second finds nothing standing and goes on below.
  if (const cardPlan standing = standingLocked(); standing.show) {
    applyLocked(standing, drop);
    return true;
  }
  showingScanner_ = false;
  onCard_.reset();
  if (counting_) {
    onCard_ = counting_;
    applyLocked(cardView(linkedToday_, *counting_, now_()), drop);
  } else {
    applyLocked(cardPlan{}, drop);
  }
  return true;
}

bool cardController::scannerStandsLocked() const { return standingLocked().show; }

cardPlan cardController::standingLocked() const {
  if (alert_.show && !alertDismissed_) return alert_;
  if (scannerDown_.show && !scannerDismissed_) return scannerDown_;
  return {};
}

// Rebuilds the card after it was switched off. A standing card that held the card keeps it;
// otherwise the latest fill state is tried first, then a standing card.
void cardController::showCurrentLocked(Timers& drop) {
  cardPlan plan;
  bool scanner = showingScanner_ && scannerStandsLocked();
  if (scanner) {
    plan = standingLocked();
  } else if (last_) {
    plan = cardView(linkedToday_, *last_, now_());
    if (plan.show && plan.dwell > base::Duration::zero()) {
      // A timed card shows for what is left of its time.
      base::Duration left = plan.dwell - std::chrono::duration_cast<base::Duration>(now_().instant - lastAt_.instant);
      if (left > base::Duration::zero()) {
        plan.dwell = left;
      } else {
        plan = {};
      }
    }
    if (!plan.show && scannerStandsLocked()) {
      plan = standingLocked();
      scanner = true;
    }
  }
  showingScanner_ = scanner;
  onCard_.reset();
  if (!scanner && plan.show) onCard_ = last_;
  // setEnabled(false) stopped the ticker, so a label still pending needs a new one. No time is
  // lost, since the seconds are worked out from the deadline.
  if (last_ && cardView(linkedToday_, *last_, now_()).countdown) {
    startCountdownLocked(*last_, drop);  // runs unseen under the scanner card
  }
  // An empty plan needs no Hide, because the card was hidden when it was switched off.
  if (plan.show) applyLocked(plan, drop);
}

void cardController::setEnabled(bool on) {
  Timers drop;
  std::lock_guard lock(mu_);
  if (on) {
    if (enabled_) return;
    enabled_ = true;
    // Switched back on: the card shows what stands now, not only from the
    // next event on.
    if (card_ && !closed_) showCurrentLocked(drop);
    return;
  }
  stopCountdownLocked(drop);
  enabled_ = false;
  if (card_ && !closed_) card_->Hide();
}

bool cardController::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

// May be called more than once, and the destructor calls it too. closed_ is set under the lock
// first, so no handler or callback sends the card another view. The timers are destroyed at the
// end of the inner block, before the members their callbacks use go away.
void cardController::close() {
  {
    Timers drop;
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopCountdownLocked(drop);
    dropClearTimerLocked(drop);
  }
  // Outside the lock: the card may wait up to 3 s for its window.
  if (card_) (void)card_->Close();
}

void cardController::dropClearTimerLocked(Timers& drop) {
  // Taking the timer out may come too late to stop a callback already waiting for mu_. The new
  // number makes that callback return without clearing the view that replaced its own.
  ++clearGen_;
  if (timer_) drop.push_back(std::move(timer_));
}

void cardController::applyLocked(const cardPlan& plan, Timers& drop) {
  if (!card_ || !enabled_ || closed_) return;
  dropClearTimerLocked(drop);
  if (plan.dwell > base::Duration::zero()) {
    // The callback takes mu_, which is held here, so after_ must not run it before returning. It
    // carries the number set by the drop just above.
    timer_ = after_(plan.dwell, [this, gen = clearGen_] { autoClear(gen); });
  }
  if (plan.show) {
    card_->Show(plan.view);
  } else {
    card_->Hide();
  }
}

void cardController::autoClear(std::uint64_t gen) {
  Timers drop;
  std::lock_guard lock(mu_);
  if (closed_ || gen != clearGen_) return;  // replaced or stopped meanwhile
  dropClearTimerLocked(drop);
  // Without this, the next change of the day's count would make onStats show the cleared Linked
  // card again.
  onCard_.reset();
  if (!enabled_ || !card_) return;
  if (scannerStandsLocked()) {
    showingScanner_ = true;
    card_->Show(standingLocked().view);
  } else {
    card_->Hide();
  }
}

void cardController::startCountdownLocked(const station::State& s, Timers& drop) {
  using namespace std::chrono_literals;
  // Must come first: it clears counting_ and moves countGen_ on to the number the new callback
  // captures. For the same reason s must not refer to counting_ itself.
  stopCountdownLocked(drop);
  counting_ = s;
  ticker_ = after_(1s, [this, gen = countGen_] { tick(gen); });
}

void cardController::stopCountdownLocked(Timers& drop) {
  ++countGen_;
  counting_.reset();
  if (ticker_) drop.push_back(std::move(ticker_));
}

void cardController::tick(std::uint64_t gen) {
  using namespace std::chrono_literals;
  Timers drop;
  std::lock_guard lock(mu_);
  if (closed_ || gen != countGen_ || !counting_) return;
  // Moved out before the assignment below, which would otherwise destroy the old timer while mu_
  // is held.
  if (ticker_) drop.push_back(std::move(ticker_));
  // Each timer fires for one tick, so the next is armed here with the same number; the chain ends
  // when stopCountdownLocked changes countGen_. A late tick does not make the count drift, as each
  // view is computed from the deadline.
  ticker_ = after_(1s, [this, gen] { tick(gen); });
  // While the scanner-offline card stands, the count goes on unseen.
  if (showingScanner_) return;
  applyLocked(cardView(linkedToday_, *counting_, now_()), drop);
}

}  // namespace agent
