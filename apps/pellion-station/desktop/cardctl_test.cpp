/*
 * Checks which text, tone and display time the corner card gets for each kind of station record,
 * and when the controller shows, hides and closes it. The plan functions are called directly with
 * a fixed time and their results compared with tables. The controller is driven through a fixture:
 * records, toggles and dismissals go in, a recording card writes the resulting calls to a shared
 * log, and the tests read that log. Time there comes from a fake clock, so timers are due only
 * when a test advances it. The last test instead runs the controller on real timers, with several
 * threads publishing while it is closed.
 */
#include "desktop/cardctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/card_test_util.h"
#include "flow/screen.h"
#include "pairing/fake_clock_test.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

using cardtest::RecordingCard;

// The clock is declared before the controller because members are destroyed in reverse order, so
// the controller goes first while the clock it was built on still exists. The log is shared with
// the card because the controller takes ownership of the card, and the tests still need the
// recorded calls afterwards.
struct Fixture {
  pairing::testing::FakeClock clock;
  std::shared_ptr<RecordingCard::Log> log = std::make_shared<RecordingCard::Log>();
  std::unique_ptr<cardController> ctl;

  explicit Fixture(bool withCard = true) {
    std::unique_ptr<popup::Card> card;
    if (withCard) card = std::make_unique<RecordingCard>(log);
    // The true starts the controller enabled, which is why the tests see cards without calling
    // setEnabled first. With withCard false, a null card is handed over here.
    ctl = std::make_unique<cardController>(std::move(card), true, clock.Now(), clock.After());
  }
  // Returns a copy made under the log's mutex, so a caller can look through the calls without
  // holding the lock.
  std::vector<RecordingCard::Call> calls() {
    std::lock_guard lock(log->mu);
    return log->calls;
  }
  // An empty log gives the made-up op "none" with an empty view, so a test can compare op without
  // first checking that there was a call.
  RecordingCard::Call last() {
    auto c = calls();
    return c.empty() ? RecordingCard::Call{"none", {}} : c.back();
  }
  std::size_t count() { return calls().size(); }
  // Writes the fake clock's current time plus d in the text form that records carry as a deadline.
  // It is worked out at the moment of the call, so time advanced earlier is already counted.
  std::string in(base::Duration d) {
    base::Time t = clock.Current();
    t.instant += d;
    return base::FormatRFC3339Nano(t);
  }
};

// A state record with the fill state its word names, as the page reads it.
station::State state(std::string_view word) {
  // A word that does not parse marks the test as failed but does not stop it: the record goes on
  // with None. The empty string is used as a word below, so it must parse too.
  station::State s;
  auto v = station::ParseFillState(word);
  if (!v) ADD_FAILURE() << "no fill state is worded " << word;
  s.state = v.value_or(station::FillState::None);
  return s;
}

// A scanner record with the state its word names, as the page reads it.
station::Scanner scanner(std::string_view word, std::string msg = "") {
  // Handles a bad word as state() does. The message stays empty unless given, and an empty one
  // makes the plan use its own default text.
  station::Scanner s;
  auto v = station::ParseScannerState(word);
  if (!v) ADD_FAILURE() << "no scanner state is worded " << word;
  s.state = v.value_or(station::ScannerState::None);
  s.message = std::move(msg);
  return s;
}

// Spelled as escaped bytes so that the expected text does not depend on the encoding the compiler
// assumes for this source. The space after the last escape also ends it, since a hex escape takes
// in every hex digit that follows.
const std::string kDot = " \xC2\xB7 ";

// A half second rounds up, so 12400ms gives 12 and 12500ms gives 13. A deadline already past gives
// 0 and still counts as read, while text that is not a time gives 0 with ok false. Callers need ok
// to tell these two zeros apart.
TEST(SecondsLeft, RoundsToTheNearestSecondAndNeverBelowZero) {
  pairing::testing::FakeClock clock;
  base::Time now = clock.Current();
  auto at = [&](base::Duration d) {
    base::Time t = now;
    t.instant += d;
    return base::FormatRFC3339Nano(t);
  };
  struct Case {
    std::string deadline;
    std::int64_t secs;
    bool ok;
  } cases[] = {
      {at(12400ms), 12, true}, {at(12500ms), 13, true}, {at(400ms), 0, true},     {at(0s), 0, true},
      {at(-5s), 0, true},      {at(90s), 90, true},     {"not a time", 0, false}, {"", 0, false},
  };
  for (const auto& c : cases) {
    auto [secs, ok] = secondsLeft(c.deadline, now);
    EXPECT_EQ(secs, c.secs) << c.deadline;
    EXPECT_EQ(ok, c.ok) << c.deadline;
  }
}

// Each row gives a record, today's linked count, and the whole view expected from them. Comparing
// whole views means that a change to any wording, tone or serial shows up here.
TEST(CardView, EveryStateAsTheTableSays) {
  pairing::testing::FakeClock clock;
  base::Time now = clock.Current();
  struct Case {
    std::string name;
    station::State s;
    std::int64_t linked;
    // Filled by position, starting with Badge, Title and Detail, so a reordering of the view's
    // members would change what the rows mean. Rows that leave out the last value get that
    // member's default.
    popup::View view;
    bool show;
    // How long a card stays before it goes away by itself. Zero means no time limit: such a card
    // stays until another event replaces or hides it.
    base::Duration dwell;
  };
  // Builds the record for a row by running the given setters on it from left to right. The fold
  // over the comma operator also accepts no setters at all, as in st("fill").
  auto st = [](std::string name, auto&&... set) {
    station::State s = state(std::move(name));
    (set(s), ...);
    return s;
  };
  // Each setter touches one field, so a row names exactly what its case depends on and the rest
  // keeps its defaults.
  auto rx = [](station::State& s) { s.rx = "RX100"; };
  auto ndc = [](station::State& s) { s.ndc = "0002-3227"; };
  auto serial = [](station::State& s) { s.serial = "ABCD1234"; };
  auto msg = [](station::State& s) { s.message = "Given text."; };
  auto replaced = [](station::State& s) { s.replaced = true; };
  auto link = [](station::State& s) { s.step = station::FillStep::Link; };
  auto sticker = [](station::State& s) { s.step = station::FillStep::Sticker; };
  // Some rows set a field that must not reach the card. The expired and refused_multi records
  // carry a serial, yet their views expect none. In the plain bound row, the fixed texts stay and
  // the count alone changes the detail: 1 gives "1 vial", while 0 and 3 give "vials".
  Case cases[] = {
      {"fill both",
       st("fill", rx, ndc),
       0,
       {"Fill captured", "Place one blank chip", "Rx RX100" + kDot + "NDC 0002-3227", "", popup::Tone::Slate},
       true,
       0s},
      {"fill rx only replaced",
       st("fill", rx, replaced, msg),
       0,
       {"Label replaced", "Given text.", "Replaced the previous label. Rx RX100", "", popup::Tone::Slate},
       true,
       0s},
      {"fill ndc only",
       st("fill", ndc),
       0,
       {"Fill captured", "Place one blank chip", "NDC 0002-3227", "", popup::Tone::Slate},
       true,
       0s},
      {"fill neither",
       st("fill"),
       0,
       {"Fill captured", "Place one blank chip", "Fill captured", "", popup::Tone::Slate},
       true,
       0s},
      {"bound one",
       st("bound", serial),
       1,
       {"Linked", "Vial linked, stick the label on", "1 vial linked today. Tap it with any phone to double check.",
        "ABCD1234", popup::Tone::Good},
       true,
       4s},
      {"bound three",
       st("bound", serial),
       3,
       {"Linked", "Vial linked, stick the label on", "3 vials linked today. Tap it with any phone to double check.",
        "ABCD1234", popup::Tone::Good},
       true,
       4s},
      {"bound zero",
       st("bound"),
       0,
       {"Linked", "Vial linked, stick the label on", "0 vials linked today. Tap it with any phone to double check.", "",
        popup::Tone::Good},
       true,
       4s},
      {"queued",
       st("queued", serial, msg),
       0,
       {"Saved here", "Vial linked, waiting to send", "The cloud is unreachable. This station sends it up by itself.",
        "ABCD1234", popup::Tone::Hold},
       true,
       6s},
      {"expired",
       st("expired", serial),
       0,
       {"Label cleared", "Label cleared, scan again", "Nothing was linked and nothing was used up.", "",
        popup::Tone::Hold},
       true,
       5s},
      {"expired message",
       st("expired", msg),
       0,
       {"Label cleared", "Label cleared, scan again", "Given text.", "", popup::Tone::Hold},
       true,
       5s},
      {"refused_order",
       st("refused_order"),
       0,
       {"Nothing to link", "Scan the fill label first",
        "Scan the fill label first, then the sticker on the vial. Nothing was used up.", "", popup::Tone::Hold},
       true,
       6s},
      {"writing",
       st("writing", rx, serial),
       0,
       {"Working", "Writing the chip, hold it still", "Rx RX100", "ABCD1234", popup::Tone::Working},
       true,
       0s},
      {"writing link",
       st("writing", link, ndc),
       0,
       {"Working", "Linking the vial", "NDC 0002-3227", "", popup::Tone::Working},
       true,
       0s},
      {"no_chip",
       st("no_chip", serial),
       0,
       {"Nothing linked", "No chip was placed for this fill", "Scan the fill label again when the vial is ready.",
        "ABCD1234", popup::Tone::Stop, true},
       true,
       0s},
      {"write_failed",
       st("write_failed", serial, msg),
       0,
       {"Not linked", "The chip was not written", "Given text.", "ABCD1234", popup::Tone::Stop, true},
       true,
       0s},
      {"write_failed with the station's long linked-chip text: the card's shorter wording",
       st("write_failed", serial, [](station::State& s) { s.message = uiLinkedChipMessage(); }),
       0,
       {"Not linked", "The chip was not written",
        "Chip already linked, nothing written. Lift that vial off, place the next, then scan again.", "ABCD1234",
        popup::Tone::Stop, true},
       true,
       0s},
      {"write_failed default",
       st("write_failed"),
       0,
       {"Not linked", "The chip was not written",
        "Set that chip aside and scan the fill label again. A fresh serial is ready.", "", popup::Tone::Stop, true},
       true,
       0s},
      {"write_failed sticker",
       st("write_failed", serial, sticker),
       0,
       {"Not linked", "The sticker was not linked", "Nothing was changed. Scan the label again with a fresh sticker.",
        "ABCD1234", popup::Tone::Stop, true},
       true,
       0s},
      {"refused_multi",
       st("refused_multi", serial),
       0,
       {"Stopped for safety", "Two chips, remove old label",
        "Nothing was written and nothing was linked. Peel the old label fully off, then scan again.", "",
        popup::Tone::Stop, true},
       true,
       0s},
      {"ready", st("ready", rx), 0, {}, false, 0s},
      {"held_off", st("held_off", msg), 0, {}, false, 0s},
      {"empty", st(""), 0, {}, false, 0s},
  };
  for (const auto& c : cases) {
    cardPlan p = cardView(c.linked, c.s, now);
    EXPECT_EQ(p.view, c.view) << c.name << ": " << p.view.Detail;
    EXPECT_EQ(p.show, c.show) << c.name;
    EXPECT_EQ(p.dwell, c.dwell) << c.name;
    // None of these records has a deadline, and a deadline is what turns a fill into a countdown.
    EXPECT_FALSE(p.countdown) << c.name;
  }
}

// A fill that carries a deadline is still waiting to be completed, so it can be cancelled and its
// detail ends with the time left. 1600ms rounds to "2 seconds left", exactly 1s uses the singular,
// and whatever rounds to zero or is already past reads "clearing now".
TEST(CardView, PendingFillCountsDownWithACancelButton) {
  pairing::testing::FakeClock clock;
  base::Time now = clock.Current();
  station::State s = state("fill");
  s.rx = "7";
  struct Case {
    base::Duration left;
    std::string tail;
  } cases[] = {{12400ms, kDot + "12 seconds left"},
               {1s, kDot + "1 second left"},
               {1600ms, kDot + "2 seconds left"},
               {300ms, kDot + "clearing now"},
               {-3s, kDot + "clearing now"}};
  for (const auto& c : cases) {
    // Starts again from now in every round, so the offsets do not add up.
    base::Time d = now;
    d.instant += c.left;
    s.deadline = base::FormatRFC3339Nano(d);
    cardPlan p = cardView(0, s, now);
    EXPECT_EQ(p.view.Detail, "Rx 7" + c.tail);
    EXPECT_TRUE(p.view.Cancel);
    EXPECT_TRUE(p.countdown);
  }
  s.deadline = "soon";  // does not parse: no text, still pending
  cardPlan p = cardView(0, s, now);
  EXPECT_EQ(p.view.Detail, "Rx 7");
  EXPECT_TRUE(p.view.Cancel);
}

TEST(ScannerPlan, OnlyWaitingShows) {
  cardPlan p = scannerPlan(scanner("waiting"));
  EXPECT_TRUE(p.show);
  // The extra parentheses around the view are needed because the preprocessor would otherwise
  // split the braced list at its commas into further macro arguments.
  EXPECT_EQ(p.view,
            (popup::View{"Scanner offline", "The scanner is not connected",
                         "Check the scanner's USB cable, then scan the label again.", "", popup::Tone::Stop, true}));
  EXPECT_EQ(scannerPlan(scanner("waiting", "Port COM4 is gone.")).view.Detail, "Port COM4 is gone.");
  for (const char* st : {"keyboard", "connected", ""}) EXPECT_FALSE(scannerPlan(scanner(st)).show) << st;
  // Any other word is no scanner state: it is refused where a record is read
  // and never reaches a plan.
  for (const char* st : {"ok", "none", "Waiting"}) EXPECT_EQ(station::ParseScannerState(st), std::nullopt) << st;
}

TEST(CardController, BoundShowsGreenThenClearsAfterFourSeconds) {
  Fixture f;
  station::Stats stats;
  stats.linked_today = 3;
  // The count goes in before the state so that the show call recorded for the bound record already
  // carries it.
  f.ctl->observe(stats);
  station::State s = state("bound");
  s.serial = "ABCD1234";
  f.ctl->observe(s);
  auto c = f.last();
  // Stops the test here if nothing was shown, since the view checked next would then mean nothing.
  ASSERT_EQ(c.op, "show");
  EXPECT_EQ(c.view.Detail, "3 vials linked today. Tap it with any phone to double check.");
  EXPECT_EQ(popup::toneColor(c.view.Tone), 0x157A46u);
  // 3900ms and then 100ms make exactly the 4s the card stays: it must still be up just before the
  // limit and gone on it.
  f.clock.Advance(3900ms);
  EXPECT_EQ(f.last().op, "show");
  f.clock.Advance(100ms);
  EXPECT_EQ(f.last().op, "hide");
  // Once hidden, the card must leave no timer behind on the clock.
  EXPECT_EQ(f.clock.Scheduled(), 0u);
}

TEST(CardController, PendingFillCountsDownEverySecond) {
  Fixture f;
  station::State s = state("fill");
  s.rx = "RX1";
  // The odd 400ms keeps every tick away from a rounding boundary. After one second 11.4s are left
  // and the card says 11, after eleven seconds 1.4s are left and it says 1, and one more tick
  // leaves 0.4s, which rounds to zero.
  s.deadline = f.in(12400ms);
  f.ctl->onState(s);
  auto c = f.last();
  ASSERT_EQ(c.op, "show");
  EXPECT_EQ(c.view.Detail, "Rx RX1" + kDot + "12 seconds left");
  EXPECT_TRUE(c.view.Cancel);
  for (int left = 11; left >= 1; --left) {
    f.clock.Advance(1s);
    std::string want = left == 1 ? "1 second left" : fmt::format("{} seconds left", left);
    EXPECT_EQ(f.last().view.Detail, "Rx RX1" + kDot + want);
  }
  f.clock.Advance(1s);
  EXPECT_EQ(f.last().view.Detail, "Rx RX1" + kDot + "clearing now");
  // The label expires: the countdown stops.
  f.ctl->onState(state("expired"));
  // Counted after the expired card is up. One second is less than the 5s that card stays, so a
  // further call within it could only come from a countdown tick that was not stopped.
  std::size_t n = f.count();
  f.clock.Advance(1s);
  EXPECT_EQ(f.last().view.Badge, "Label cleared");
  EXPECT_EQ(f.count(), n);
}

TEST(CardController, BlankChipFillHasNoCountdownNorCancel) {
  Fixture f;
  f.ctl->onState(state("fill"));
  auto c = f.last();
  EXPECT_EQ(c.view.Title, "Place one blank chip");
  EXPECT_FALSE(c.view.Cancel);
  // Without a deadline there is nothing to tick, so no timer may be set, and ten seconds later the
  // single show call is still the only one.
  EXPECT_EQ(f.clock.Scheduled(), 0u);
  f.clock.Advance(10s);
  EXPECT_EQ(f.count(), 1u);
}

// Sequences of events and what the card shows after each.
TEST(CardController, ScannerOfflineAndFillResults) {
  // One event and the outcome expected right after it. The prefix picks the controller call, and
  // the text after the colon is its argument.
  struct Step {
    // "state:<name>", "scanner:<state>", "alerts:<ids, comma-separated>", "advance:<seconds>", "disable", "enable",
    // "dismiss"
    std::string event;
    std::string want;  // "show:<badge>", "hide", "none" (no call since the last step)
  };
  // The rows fix which card wins. A failure stays up while scanner and alert cards wait for it to
  // clear, an unread alert stands over the scanner card, and timed cards fall back to what still
  // stands. Timers belong to their own card: queued stays 6s, so its timer would end 3s after a
  // bound card that came 3s later, yet that card must last its full 4s. Being disabled does not
  // pause the time: a bound card hidden for 2s has 2s left when enabled again.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"scanner offline while a failure is shown waits for the dismiss",
       {{"state:write_failed", "show:Not linked"},
        {"scanner:waiting", "none"},
        {"state:ready", "show:Scanner offline"}}},
      {"scanner comes back while its card is shown",
       {{"scanner:waiting", "show:Scanner offline"}, {"scanner:connected", "hide"}}},
      {"scanner back with nothing shown does nothing", {{"scanner:connected", "none"}}},
      {"held_off hides", {{"state:writing", "show:Working"}, {"state:held_off", "hide"}}},
      {"held_off shows the scanner card",
       {{"state:writing", "show:Working"},
        {"scanner:waiting", "show:Scanner offline"},
        {"state:writing", "show:Working"},
        {"state:held_off", "show:Scanner offline"}}},
      {"a timed card falls back to the scanner card",
       {{"scanner:waiting", "show:Scanner offline"},
        {"state:bound", "show:Linked"},
        {"advance:4", "show:Scanner offline"},
        {"scanner:connected", "hide"}}},
      {"disabling during a linked card hides it for good",
       {{"state:bound", "show:Linked"}, {"disable", "hide"}, {"advance:4", "none"}, {"advance:10", "none"}}},
      {"a disabled card shows nothing until enabled, then what stands at once",
       {{"disable", "hide"},
        {"state:write_failed", "none"},
        {"scanner:waiting", "none"},
        {"enable", "show:Not linked"},
        {"enable", "none"},
        {"state:expired", "show:Label cleared"},
        {"advance:5", "show:Scanner offline"}}},
      {"re-enabling during an outage shows the scanner card at once",
       {{"scanner:waiting", "show:Scanner offline"}, {"disable", "hide"}, {"enable", "show:Scanner offline"}}},
      {"re-enabling during a linked card's time shows it for the rest of it",
       {{"state:bound", "show:Linked"},
        {"disable", "hide"},
        {"advance:2", "none"},
        {"enable", "show:Linked"},
        {"advance:1", "none"},
        {"advance:1", "hide"}}},
      {"re-enabling after a linked card's time shows nothing",
       {{"state:bound", "show:Linked"}, {"disable", "hide"}, {"advance:5", "none"}, {"enable", "none"}}},
      {"re-enabling during a countdown counts on",
       {{"state:fill-pending", "show:Fill captured"},
        {"disable", "hide"},
        {"advance:3", "none"},
        {"enable", "show:Fill captured"},
        {"advance:1", "show:Fill captured"}}},
      {"dismissing the scanner card puts it away until the scanner changes",
       {{"scanner:waiting", "show:Scanner offline"},
        {"dismiss", "hide"},
        {"state:ready", "hide"},
        {"state:bound", "show:Linked"},
        {"advance:4", "hide"},
        {"scanner:connected", "none"},
        {"scanner:waiting", "show:Scanner offline"}}},
      {"dismissing a failure card is left to the ready state",
       {{"state:write_failed", "show:Not linked"},
        {"scanner:waiting", "none"},
        {"dismiss", "none"},
        {"state:ready", "show:Scanner offline"}}},
      {"dismissing the scanner card over a countdown brings the countdown back",
       {{"state:fill-pending", "show:Fill captured"},
        {"scanner:waiting", "show:Scanner offline"},
        {"dismiss", "show:Fill captured"},
        {"advance:1", "show:Fill captured"}}},
      {"a newer timed card is not cut short by the older one's timer",
       {{"state:queued", "show:Saved here"},
        {"advance:3", "none"},
        {"state:bound", "show:Linked"},
        {"advance:3", "none"},
        {"advance:1", "hide"}}},
      {"a sticky card stays", {{"state:refused_multi", "show:Stopped for safety"}, {"advance:60", "none"}}},
      {"an unread alert stands over the scanner card and outlives timed cards",
       {{"scanner:waiting", "show:Scanner offline"},
        {"alerts:1", "show:Warning"},
        {"state:bound", "show:Linked"},
        {"advance:4", "show:Warning"},
        {"state:ready", "show:Warning"},
        {"alerts:", "show:Scanner offline"},
        {"scanner:connected", "hide"}}},
      {"an alert waits behind a sticky fill result",
       {{"state:write_failed", "show:Not linked"}, {"alerts:1", "none"}, {"state:ready", "show:Warning"}}},
      {"a dismissed alert stays away until a newer one comes; reading it on the screen changes nothing more",
       {{"alerts:1", "show:Warning"},
        {"dismiss", "hide"},
        {"state:ready", "hide"},
        {"alerts:1", "none"},
        {"alerts:1,2", "show:Warning"},
        {"alerts:", "hide"}}},
      {"dismissing an alert over the scanner card shows the scanner card",
       {{"scanner:waiting", "show:Scanner offline"},
        {"alerts:7", "show:Warning"},
        {"dismiss", "show:Scanner offline"}}},
      {"the scanner card during a countdown",
       {{"state:fill-pending", "show:Fill captured"},
        {"scanner:waiting", "show:Scanner offline"},
        {"advance:1", "none"},
        {"scanner:connected", "show:Fill captured"},
        {"advance:1", "show:Fill captured"}}},
  };
  for (const auto& c : cases) {
    // A fresh controller, clock and log for each case, so no card, alert or dismissal carries
    // over.
    Fixture f;
    for (const auto& step : c.steps) {
      // Taken before the event, so that a call made by this step can be told from older ones in
      // the log.
      std::size_t before = f.count();
      const std::string& e = step.event;
      if (e.starts_with("state:")) {
        std::string name = e.substr(6);
        // "fill-pending" is a word of this test alone: it stands for a fill with a deadline, which
        // no state word can express.
        station::State s = state(name == "fill-pending" ? "fill" : name);
        // Thirty seconds is well beyond the few seconds these cases advance, so the countdown does
        // not run out in the middle of one.
        if (name == "fill-pending") s.deadline = f.in(30s);
        f.ctl->onState(s);
      } else if (e.starts_with("scanner:")) {
        f.ctl->onScanner(scanner(e.substr(8)));
      } else if (e.starts_with("alerts:")) {
        station::Status st;
        std::istringstream ids(e.substr(7));
        // With nothing after the colon the loop body does not run, so "alerts:" sends a status
        // without alerts, meaning that all have been read.
        for (std::string id; std::getline(ids, id, ',');) {
          st.alerts.push_back({.id = id, .serial = "K7M2P9QX", .rx = "RX" + id, .title = "t", .message = "m"});
        }
        f.ctl->onStatus(st);
      } else if (e.starts_with("advance:")) {
        f.clock.Advance(std::chrono::seconds(std::stoi(e.substr(8))));
      } else if (e == "disable") {
        f.ctl->setEnabled(false);
      } else if (e == "enable") {
        f.ctl->setEnabled(true);
      } else if (e == "dismiss") {
        f.ctl->dismiss();
      }
      std::string got = "none";
      // Only the last call of a step is compared. A show is told apart by its badge, so a
      // countdown tick also reads as "show:Fill captured" and proves that the card was drawn
      // again.
      if (f.count() > before) {
        auto l = f.last();
        got = l.op == "show" ? "show:" + l.view.Badge : l.op;
      }
      EXPECT_EQ(got, step.want) << c.name << " at " << e;
    }
  }
}

// The controller holds a null card here, so each call has to get by without one. Advancing 30s
// goes past both the fill's 20s deadline and the 4s of the bound card, so anything still set on
// the clock falls due as well.
TEST(CardController, WithoutACardEveryOperationIsWithoutEffect) {
  Fixture f(false);
  station::State s = state("fill");
  s.deadline = f.in(20s);
  f.ctl->onState(s);
  f.ctl->onState(state("bound"));
  f.ctl->onScanner(scanner("waiting"));
  f.ctl->setEnabled(false);
  f.ctl->setEnabled(true);
  f.clock.Advance(30s);
  f.ctl->close();
  f.ctl->close();
  EXPECT_EQ(f.count(), 0u);
}

// The fill starts a countdown and the bound record a 4s limit, so close comes while a timer is
// pending. It must cancel that timer, and the second close must not reach the card again.
TEST(CardController, CloseStopsTimersAndClosesTheCardOnce) {
  Fixture f;
  station::State s = state("fill");
  s.deadline = f.in(20s);
  f.ctl->onState(s);
  f.ctl->onState(state("bound"));
  f.ctl->close();
  f.ctl->close();
  EXPECT_EQ(f.last().op, "close");
  EXPECT_EQ(f.clock.Scheduled(), 0u);
  // After the close, neither a new failure record nor ten more seconds may add a call to the log.
  std::size_t n = f.count();
  f.ctl->onState(state("write_failed"));
  f.clock.Advance(10s);
  EXPECT_EQ(f.count(), n);
}

// Real timers, many publishers, the toggle and the close at once: nothing
// deadlocks or races (run under TSan), and the card is closed once.
TEST(CardController, ManyThreadsAtOnce) {
  auto log = std::make_shared<RecordingCard::Log>();
  // Built without clock arguments, unlike in the fixture, so the controller falls back on its
  // default time source.
  auto ctl = std::make_unique<cardController>(std::make_unique<RecordingCard>(log), true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const char* names[] = {"fill", "bound", "queued", "expired", "write_failed", "ready", "writing"};
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while the threads run.
    // Everything else is captured by reference and has to stay alive until they are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Adding t starts each thread at a different word, so the threads publish different states
        // against each other. Thread 0 begins with fill, thread 3 with expired.
        station::State s = state(names[(i + t) % 7]);
        // A deadline of the current moment sends the fill down the countdown path with no time
        // left.
        if (s.state == station::FillState::Fill) s.deadline = base::FormatRFC3339Nano(base::Now());
        ctl->observe(s);
        ctl->observe(scanner(i % 3 == 0 ? "waiting" : "connected"));
        station::Stats st;
        st.linked_today = i;
        ctl->observe(st);
        // Flips the toggle every 50 rounds: on at 0, 100 and 200, off at 50 and 150.
        if (i % 50 == 0) ctl->setEnabled(i % 100 == 0);
        if (i % 30 == 0) ctl->dismiss();
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  // Closes from a thread of its own while the publishers are still running, and they go on for
  // about 50ms more, so records also arrive during and after the close.
  std::thread closer([&] { ctl->close(); });
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& th : threads) th.join();
  closer.join();
  // Destroyed only after every thread using it has been joined. The log outlives it through its
  // own shared pointer, so a second close made during destruction would be counted below.
  ctl.reset();
  std::lock_guard lock(log->mu);
  ASSERT_FALSE(log->calls.empty());
  int closes = 0;
  for (const auto& c : log->calls) closes += c.op == "close";
  EXPECT_EQ(closes, 1);
  // Close must also be the final entry: no show or hide may reach the card after it, although the
  // publishers kept sending records.
  EXPECT_EQ(log->calls.back().op, "close");
}

}  // namespace
}  // namespace agent
