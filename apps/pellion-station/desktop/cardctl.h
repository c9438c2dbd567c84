// The card controller: turns the station server's fill-side records into
// corner-card views, clears timed views after their dwell, counts a pending
// fill label down every second and keeps a scanner-offline card up while the
// scanner's port does not answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "pairing/engine.h"
#include "popup/popup.h"
#include "station/records.h"

namespace agent {

// One decision: show this view (or hide the card), for how long (0: until
// the next event), and whether to render it again every second.
struct cardPlan {
  popup::View view;
  bool show = false;
  base::Duration dwell{};
  bool countdown = false;
};

// Whole seconds from now until the RFC 3339 deadline, rounded to the
// nearest and never below 0; second is false when the text does not parse.
std::pair<std::int64_t, bool> secondsLeft(const std::string& deadline, base::Time now);

// The plan for a fill-side state record with the day's link count.
cardPlan cardView(std::int64_t linkedToday, const station::State& s, base::Time now);

// The standing card while the scanner is "waiting"; an empty plan otherwise.
cardPlan scannerPlan(const station::Scanner& s);

// The standing card of an unread alert: the vial must not be handed out
// until the warning has been read on the station screen.
cardPlan alertPlan(const station::Alert& a);

class cardController {
 public:
  // card may be null (no window could be made): then every operation is
  // without effect. now and after default to the system clock and real
  // timers.
  cardController(std::unique_ptr<popup::Card> card, bool enabled, pairing::NowFunc now = {},
                 pairing::AfterFunc after = {});
  ~cardController();
  cardController(const cardController&) = delete;
  cardController& operator=(const cardController&) = delete;

  // The station server's observer.
  void observe(const station::Record& r);
  void onState(const station::State& s);
  void onStats(const station::Stats& s);
  void onScanner(const station::Scanner& s);
  // Unread alerts stand on the card (over the scanner card) until they are
  // read on the station screen; Dismiss puts one away until a newer comes.
  void onStatus(const station::Status& s);

  // The card's Dismiss: true when the card showed the scanner-offline card,
  // which is then put away (until the scanner's state changes) here; false
  // when a fill result was dismissed, which the caller answers by publishing
  // the ready state.
  bool dismiss();

  // The tray's checkbox. Disabling hides the card at once; enabling shows
  // at once what stands now (a timed card for the rest of its time).
  void setEnabled(bool on);
  bool enabled() const;

  // Stops the countdown and the auto-clear timer and closes the card
  // (waiting at most 3 s for its window). Later events do nothing.
  void close();

 private:
  using Timers = std::vector<std::unique_ptr<pairing::Timer>>;

  // The *Locked helpers run under mu_ and hand the timers they replace to
  // drop, which the caller destroys after releasing mu_: stopping a timer
  // waits for a callback under way, and that callback may be waiting for mu_.
  void applyLocked(const cardPlan& plan, Timers& drop);
  void startCountdownLocked(const station::State& s, Timers& drop);
  void stopCountdownLocked(Timers& drop);
  void dropClearTimerLocked(Timers& drop);
  void autoClear(std::uint64_t gen);
  bool scannerStandsLocked() const;
  // The standing card: an unread alert, else the scanner-offline card.
  cardPlan standingLocked() const;
  // A standing card came, changed or went.
  void standingChangedLocked(Timers& drop);
  void showCurrentLocked(Timers& drop);
  void tick(std::uint64_t gen);

  std::unique_ptr<popup::Card> card_;
  pairing::NowFunc now_;
  pairing::AfterFunc after_;

  // Guards every field below. The card's Show and Hide are called under it
  // too (they only post to the card's window), so views reach the card in
  // the order they were decided.
  mutable std::mutex mu_;
  bool vialSticky_ = false;
  bool showingScanner_ = false;
  cardPlan scannerDown_;
  bool scannerDismissed_ = false;  // the scanner card was dismissed in this outage
  cardPlan alert_;                 // the newest unread alert's card
  std::string alertId_;
  bool alertDismissed_ = false;         // that alert was dismissed on the card
  std::optional<station::State> last_;  // the latest state, and when it came
  base::Time lastAt_;
  std::int64_t linkedToday_ = 0;
  std::unique_ptr<pairing::Timer> timer_;  // auto-clear
  std::uint64_t clearGen_ = 0;             // a callback of an older timer does nothing
  bool enabled_ = false;
  std::optional<station::State> counting_;
  std::optional<station::State> onCard_;  // the state whose view is on the card now
  std::unique_ptr<pairing::Timer> ticker_;
  std::uint64_t countGen_ = 0;
  bool closed_ = false;
};

}  // namespace agent
