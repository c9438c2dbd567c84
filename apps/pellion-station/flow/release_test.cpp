// Release mode and the armed release on the simulated reader, against a
// cloud on loopback whose answers each case chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flow/flow_rig_test_util.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/unbind.h"
#include "nfc/errors.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::kFill;
using testing::Rig;
using testing::validSerial;

// ByTap compares this value with eight-character strings, so the helper yields the seven
// characters given here plus one more. Several tests take validSerial("K7M2P9R") as the other
// vial: it too comes from the helper, so a refusal there is due to the mismatch and not to a
// malformed serial.
const std::string kSerial = validSerial("K7M2P9Q");

// The rig on the cloud, with the serials the pairing engine was told to
// forget.
struct CloudRig {
  // The client has to be in the options before the rig is built, which is why they pass through
  // withClient in the initializer list. The pairing callback is installed in the body instead,
  // when mu and forgotten already exist.
  explicit CloudRig(FakeCloud& cloud, bool queueWritable = true, Rig::Options o = {})
      : rig(withClient(o, cloud, queueWritable)) {
    // The callback captures this, so the object must stay where it was built. It takes the lock
    // because the flow may append while the test thread copies the list.
    rig.flow->usePairing([this](const std::string& s) {
      std::lock_guard lock(mu);
      forgotten.push_back(s);
    });
  }
  // Static because it runs before any member is constructed. The options are taken by value, so
  // the caller's copy keeps its own client. With queueWritable false, a request that the cloud
  // does not take cannot be saved on the station either, which is how the "neither sent nor saved"
  // cases come about.
  static Rig::Options withClient(Rig::Options o, FakeCloud& cloud, bool queueWritable) {
    o.client = cloud.Client(queueWritable);
    return o;
  }
  // Hands out a copy made under the lock, so a test can compare the whole list while the flow goes
  // on.
  std::vector<std::string> Forgotten() {
    std::lock_guard lock(mu);
    return forgotten;
  }
  // An empty result means that no matching screen came, so callers assert on it before they
  // dereference it. The count n goes straight to the recorder; the tests ask for the second
  // waiting screen in this way, since release mode has shown one before the vial was read.
  std::optional<station::Vial> Await(const std::function<bool(const station::Vial&)>& pred, std::size_t n = 1) {
    return rig.screen.records.Await<station::Vial>(pred, n);
  }
  // The whole title has to be equal. Two different steps can carry the same title, so a test that
  // must tell them apart uses Await with a stricter predicate.
  std::optional<station::Vial> AwaitTitle(const std::string& title) {
    return Await([&](const station::Vial& v) { return v.title == title; });
  }
  // Release mode with kSerial on the reader, up to the screen that shows it.
  std::optional<station::Vial> Found() {
    // The chip is laid down before the flow starts, so the session finds it as soon as release
    // mode begins. Both a linked vial and an offline lookup end on Found; a refused lookup ends on
    // Result, so a test of a refusal cannot use this helper.
    rig.Chip(kSerial);
    rig.Start();
    rig.Mode("release");
    return rig.AwaitVial(station::VialStep::Found);
  }
  // A value here says only that the flow accepted the message, not that it acted on it: the
  // decisions the tests expect to be ignored pass through here as well. The fatal assertion
  // returns from Decide alone, so the calling test carries on after a failure.
  void Decide(const std::string& act, const std::string& serial = kSerial, const std::string& reason = "other") {
    ASSERT_TRUE(rig.flow->Vial({station::ParseAct(act), serial, reason}).has_value());
  }
  // Waits until the vial's session is back to waiting for a chip after
  // this vial, so that nothing more is to come from it.
  bool Settled() { return rig.reader->AwaitConnects(rig.reader->Connects() + 3); }
  // Needs at least one vial screen on record, since back() on an empty vector is undefined. Call
  // it once an awaited screen or log line shows that the session has moved on, otherwise the last
  // screen may still change.
  station::Vial Last() { return rig.screen.records.Of<station::Vial>().back(); }

  Rig rig;
  // Guards forgotten, which the pairing callback fills and Forgotten copies.
  std::mutex mu;
  std::vector<std::string> forgotten;
};

// Each row gets a cloud and a rig of its own, so no screen, log line or delete from one answer can
// satisfy the checks of the next. A refused lookup must end on Result with nothing to decide,
// while a linked vial and an offline lookup both end on Found, where the operator can still
// choose.
TEST(ReleaseMode, WhatTheLookupSaysDecidesTheScreen) {
  struct Case {
    const char* name;
    int status;
    // An empty body picks the linked case: the loop then calls Bound and leaves status unused. Any
    // other body is served as it is, together with status.
    std::string body;
    station::VialStep step;
    std::string title, message;
    station::Tone tone;
    // Matched as part of a line. The offline row therefore stops at ": ", where the error text
    // follows, which the test does not pin down.
    std::string log;
    // True for the three refusals, which have to be read, and false for the two Found screens,
    // which wait for a decision anyway.
    bool sticky;
  };
  const Case cases[] = {
      {"not in the registry", 404, "{}", station::VialStep::Result, "This chip is not Corvane stock",
       "Serial " + kSerial +
           " is not in the registry, so there is nothing to release. It may be a chip from another system. Nothing "
           "was changed.",
       station::Tone::Bad, "[lookup] REFUSED serial=" + kSerial + ": not in the registry", true},
      {"not bound", 200, R"({"bound":false})", station::VialStep::Result, "This chip is already free",
       "Serial " + kSerial +
           " is in the registry but is not linked to a fill, so there is nothing to release or void. Nothing was "
           "changed.",
       station::Tone::Warn, "[lookup] REFUSED serial=" + kSerial + ": not currently bound", true},
      {"key rejected", 401, "{}", station::VialStep::Result, "The cloud would not accept this station's key",
       "Nothing can be looked up or released until it does. Ask the pharmacist to check api_key in "
       "pellion-agent.json. Nothing was changed.",
       station::Tone::Bad, "[auth] API key rejected by the lookup endpoint — check pellion-agent.json", true},
      {"cloud in trouble", 503, "{}", station::VialStep::Found,
       "Offline: what this chip is linked to cannot be confirmed",
       "Serial " + kSerial +
           " reads fine, but the cloud is unreachable, so check the printed label yourself before you go on. Anything "
           "you do next is saved here and sent when the station is back online.",
       station::Tone::Warn, "[lookup] OFFLINE serial=" + kSerial + ": ", false},
      {"linked", 200, "", station::VialStep::Found, "This vial is linked to", "", station::Tone::None,
       "[lookup] bound serial=" + kSerial + " rx=\"RX4471\" ndc=\"00093-7180-56\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    if (c.body.empty()) {
      cloud.Bound(kSerial, "");
    } else {
      cloud.Lookup(c.status, c.body);
    }
    CloudRig r(cloud);
    r.rig.Chip(kSerial);
    r.rig.Start();
    r.rig.Mode("release");
    // The reading screen comes first in every row, whatever the cloud will answer, so the operator
    // is told to keep the vial in place while the lookup runs.
    auto reading = r.rig.AwaitVial(station::VialStep::Reading);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->title, "Looking this vial up");
    EXPECT_EQ(reading->message, "Keep it on the reader.");
    auto shown = r.rig.AwaitVial(c.step);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->serial, kSerial);
    EXPECT_EQ(shown->title, c.title);
    EXPECT_EQ(shown->message, c.message);
    EXPECT_EQ(shown->tone, c.tone);
    EXPECT_EQ(shown->sticky, c.sticky);
    EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    // Found with no tone is the linked row alone. The offline row is Found too, but with a warning
    // tone, and it has no link details to compare because the cloud never gave any.
    if (c.step == station::VialStep::Found && c.tone == station::Tone::None) {
      EXPECT_EQ(shown->rx, "RX4471");
      EXPECT_EQ(shown->ndc, "00093-7180-56");
      EXPECT_EQ(shown->sig, "Take one tablet by mouth daily");
      EXPECT_EQ(shown->filled, "");  // no time in the binding
    }
    if (c.step == station::VialStep::Found) {
      // The expected indicator follows from the tone: None means the cloud answered, so it must be
      // on; Warn is the 503 row, so it must be off.
      EXPECT_EQ(r.rig.screen.records.Of<station::Status>().back().cloud, c.tone == station::Tone::None);
      // Cancel, with whatever serial, leaves it.
      r.Decide("cancel", "", "");
      auto left = r.AwaitTitle("Left as it is");
      ASSERT_TRUE(left);
      EXPECT_EQ(left->message, "Nothing was changed. Lift the vial and place the next one.");
      EXPECT_EQ(left->tone, station::Tone::Info);
      EXPECT_TRUE(r.rig.log.Await("[skip] serial=" + kSerial + " left linked"));
    }
    // Neither a lookup, whatever its answer, nor a cancel may send an unlink request.
    EXPECT_TRUE(cloud.Deletes().empty());
  }
}

TEST(ReleaseMode, TheFilledTimeIsShownInLocalTime) {
  FakeCloud cloud;
  // The time is given in UTC, while the screen must show it in the station's own zone.
  cloud.Bound(kSerial, "2026-03-04T05:06:07Z");
  CloudRig r(cloud);
  auto found = r.Found();
  ASSERT_TRUE(found);
  auto at = base::ParseRFC3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(at.has_value());
  // The expected text comes from the same formatter run on the parsed time, so the test holds in
  // whatever time zone the machine is set to.
  EXPECT_EQ(found->filled, localMinute(*at));
  // Equality alone would also pass if both sides were empty. Sixteen characters is what a date
  // with hours and minutes takes, as in 2026-03-04 05:06, with no room for seconds.
  EXPECT_EQ(found->filled.size(), 16u);
}

// Three decisions are sent with three different reasons, so the one delete the cloud sees can be
// traced to the decision that caused it: only the one sent while its own vial was on the screen
// may get through.
TEST(ReleaseMode, OnlyADecisionAboutTheVialOnTheReaderIsCarriedOut) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  CloudRig r(cloud);
  // A decision left from before this vial is not taken for it.
  r.Decide("release", kSerial, "returned_to_stock");
  // Once Found is shown, the stale release above has had its chance to be taken for this vial. The
  // empty delete list checked further down covers it together with the misdirected void.
  ASSERT_TRUE(r.Found());
  const std::string other = validSerial("K7M2P9R");
  r.Decide("void", other, "damaged_label");
  // The flow works on its own thread, so the test waits for the refusal to be logged first.
  // Without this the empty delete list below might only mean that the void had not been looked at
  // yet.
  ASSERT_TRUE(
      r.rig.log.Await("[release] ignored a void aimed at \"" + other + "\" while " + kSerial + " is on the reader"));
  EXPECT_TRUE(cloud.Deletes().empty());

  r.Decide("release", kSerial, "dose_change");
  auto freed = r.AwaitTitle("Chip " + kSerial + " is free");
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->message,
            "It keeps its serial, so it can be linked again as it is. Lift the vial and place the next one.");
  EXPECT_EQ(freed->tone, station::Tone::Ok);
  EXPECT_EQ(freed->reason, "dose_change");
  EXPECT_FALSE(freed->sticky);
  // Fatal, because the next lines index the first element.
  ASSERT_EQ(cloud.Deletes().size(), 1u);
  EXPECT_EQ(cloud.Deletes()[0].mode, "release");
  EXPECT_EQ(cloud.Deletes()[0].serial, kSerial);
  // The reason identifies the sender: dose_change belongs to the valid decision, returned_to_stock
  // to the stale one and damaged_label to the void for the other serial.
  EXPECT_EQ(cloud.Deletes()[0].reason, "dose_change");
  EXPECT_TRUE(r.rig.log.Await("[release] ok serial=" + kSerial + " reason=dose_change"));
  // The pairing engine must drop the serial exactly once, or it could go on treating the freed
  // chip as linked.
  EXPECT_EQ(r.Forgotten(), std::vector<std::string>{kSerial});

  // A second press while (or after) the first is carried out changes
  // nothing more.
  r.Decide("void", kSerial, "damaged_label");
  r.rig.reader->Lift();
  // The first waiting screen came before the vial was read, so the second proves the session has
  // finished with this vial. Only then does an unchanged delete count show that the late void had
  // no effect.
  ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Waiting, 2));
  EXPECT_EQ(cloud.Deletes().size(), 1u);
}

// Each outcome of a release and of a void, and what stays on the screen.
TEST(ReleaseMode, OutcomesOfReleasesAndVoids) {
  struct Case {
    const char* name;
    std::string act;
    int status;  // of the delete
    // Matters only when the delete fails with 503: writable means the request is saved and the
    // operator warned, not writable means the release or void failed outright.
    bool queue_writable;
    // An empty message is not compared. The rows that leave it empty have their wording checked
    // elsewhere or partly, as with the "did not go through" titles below.
    std::string title, message;
    station::Tone tone;
    std::string log;
    // The serial is forgotten only when the cloud no longer has the link, that is after 200 or
    // 404. While the request is queued, refused for the key or failed, the old link may still be
    // live and the serial must be kept.
    bool sticky, forgotten;
  };
  // Release and void share this text, since a chip whose unlink is still waiting behaves the same
  // in both cases. The count is 1 because every case starts with an empty queue and adds one
  // request.
  const std::string queued = "Serial " + kSerial +
                             " could not be sent because the cloud is unreachable. It is saved on this station and "
                             "goes up by itself when the connection is back (1 waiting). Until then the chip still "
                             "taps to the old directions. Do not hand this vial to a patient.";
  // Kept apart because the loop also counts how many screens carried this title.
  const std::string retired = "Serial " + kSerial + " is retired";
  const Case cases[] = {
      {"released", "release", 200, true, "Chip " + kSerial + " is free", "", station::Tone::Ok,
       "[release] ok serial=" + kSerial + " reason=wrong_directions", false, true},
      {"release of a link the cloud no longer had", "release", 404, true, "Chip " + kSerial + " is free", "",
       station::Tone::Ok, "[release] serial=" + kSerial + " was already unlinked in the cloud", false, true},
      {"release queued", "release", 503, true, "Not confirmed yet: this chip still taps to the OLD directions", queued,
       station::Tone::Warn, "[queue] offline release serial=" + kSerial + " reason=wrong_directions: ", true, false},
      {"release with the key rejected", "release", 401, true, "The cloud would not accept this station's key",
       "The release did not happen and was not saved. Ask the pharmacist to check api_key in pellion-agent.json. "
       "Nothing was changed.",
       station::Tone::Bad,
       "[auth] API key rejected on release serial=" + kSerial + " — check pellion-agent.json (NOT queued): ", true,
       false},
      {"release neither sent nor saved", "release", 503, false, "The release did not go through", "",
       station::Tone::Bad, "[release] FAILED serial=" + kSerial + ": ", true, false},
      {"voided", "void", 200, true, retired,
       "Put the chip in the HIPAA trash with the label. That serial is never issued again. Lift the vial and place "
       "the next one.",
       station::Tone::Ok, "[void] ok serial=" + kSerial + " reason=wrong_directions", false, true},
      {"void of a link the cloud no longer had", "void", 404, true, retired, "", station::Tone::Ok,
       "[void] serial=" + kSerial + " was already unlinked in the cloud", false, true},
      // Queued: the warning stays, and no "retired" screen covers it.
      {"void queued", "void", 503, true, "Not confirmed yet: this chip still taps to the OLD directions", queued,
       station::Tone::Warn, "[queue] offline void serial=" + kSerial + " reason=wrong_directions: ", true, false},
      {"void with the key rejected", "void", 401, true, "The cloud would not accept this station's key",
       "The void did not happen and was not saved. Ask the pharmacist to check api_key in pellion-agent.json. "
       "Nothing was changed.",
       station::Tone::Bad,
       "[auth] API key rejected on void serial=" + kSerial + " — check pellion-agent.json (NOT queued): ", true, false},
      {"void neither sent nor saved", "void", 503, false, "The void did not go through", "", station::Tone::Bad,
       "[void] FAILED serial=" + kSerial + ": ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    // Set before the rig starts, so the answer is in place when the decision comes. The lookup is
    // answered separately and still finds the vial linked.
    cloud.DeleteStatus(c.status);
    CloudRig r(cloud, c.queue_writable);
    ASSERT_TRUE(r.Found());
    r.Decide(c.act, kSerial, "wrong_directions");
    auto shown = r.AwaitTitle(c.title);
    ASSERT_TRUE(shown) << ::testing::PrintToString(r.rig.log.Lines());
    if (!c.message.empty()) {
      EXPECT_EQ(shown->message, c.message);
    }
    // The middle of this message holds the error text, so only its fixed ending and the failed
    // enqueue are checked. Both halves matter: the operator learns that nothing was saved and that
    // nothing changed.
    if (c.title.ends_with("did not go through")) {
      EXPECT_TRUE(shown->message.ends_with(". Nothing was changed.")) << shown->message;
      EXPECT_NE(shown->message.find("enqueue failed"), std::string::npos) << shown->message;
    }
    EXPECT_EQ(shown->tone, c.tone);
    EXPECT_EQ(shown->sticky, c.sticky);
    EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    // Exactly one request reaches the cloud for every status, the failing ones included, and its
    // mode must be the act that was chosen: a void sent as a release would let the serial be used
    // again.
    ASSERT_EQ(cloud.Deletes().size(), 1u);
    EXPECT_EQ(cloud.Deletes()[0].mode, c.act);

    // Lifted: the session waits for the next vial, and what is on the screen
    // now is final.
    r.rig.reader->Lift();
    // A sticky screen is not replaced by a waiting screen when the vial is lifted, so there is no
    // screen to wait for and the reader's connects serve as the signal instead. A screen that is
    // not sticky has to give way to the second waiting screen.
    if (c.sticky) {
      ASSERT_TRUE(r.Settled());
      EXPECT_EQ(r.Last().title, c.title);
    } else {
      ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Waiting, 2));
    }
    std::size_t retiredScreens = 0;
    // Adds the comparison as 0 or 1 over every screen shown, so a "retired" screen that flashed by
    // and was covered again is counted too.
    for (const auto& v : r.rig.screen.records.Of<station::Vial>()) retiredScreens += v.title == retired;
    // One for the two voids the cloud settled, 200 and 404, and zero for every other row, queued
    // voids included.
    EXPECT_EQ(retiredScreens, c.title == retired ? 1u : 0u);
    EXPECT_EQ(r.Forgotten(), c.forgotten ? std::vector<std::string>{kSerial} : std::vector<std::string>{});
    // Only this pairing leaves a request in the queue. The queue count and the cloud indicator
    // must then agree with the warning on the vial screen.
    if (c.status == 503 && c.queue_writable) {
      EXPECT_EQ(r.rig.screen.server.Stats().queued, 1);
      EXPECT_FALSE(r.rig.screen.records.Of<station::Status>().back().cloud);
    }
  }
}

// A release queued behind an earlier request for the same serial was not
// sent at all: its log line and its screen say it waits behind that request,
// not that the station is offline, and the cloud indicator (the cloud
// answers here) is left alone.
TEST(ReleaseMode, AReleaseBehindAnEarlierRequestSaysItWaitsForIt) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  cloud.DeleteStatus(503);
  // Queued through a client of its own before the rig exists, so that the rig's client finds an
  // older request for the serial when it comes to release it.
  auto earlier = cloud.Client()->Void(kSerial, binding::Reason::DamagedLabel, "bench-2", base::Context::Background());
  // Checks the setup: had the void gone through or failed, nothing would be waiting and the rest
  // would test an ordinary release.
  ASSERT_EQ(unlinkResultOf(earlier), UnlinkResult::Queued);
  // The cloud is healthy again before the rig starts, so the order of the queue is the only reason
  // left for the release to wait.
  cloud.DeleteStatus(200);
  CloudRig r(cloud);
  ASSERT_TRUE(r.Found());
  // Drops the screens up to Found, so the status check below looks only at what the release itself
  // published.
  r.rig.screen.records.Clear();
  r.Decide("release", kSerial, "wrong_directions");
  auto shown = r.AwaitTitle("Not confirmed yet: this chip still taps to the OLD directions");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->message.find("waits behind an earlier request for the same vial"), std::string::npos)
      << shown->message;
  EXPECT_EQ(shown->message.find("unreachable"), std::string::npos) << shown->message;
  // Passes as well when no status was published at all; what must not happen is a status that says
  // the cloud is gone.
  for (const auto& st : r.rig.screen.records.Of<station::Status>()) EXPECT_TRUE(st.cloud);
  EXPECT_TRUE(r.rig.log.Await("[queue] release serial=" + kSerial +
                              " reason=wrong_directions waits behind an earlier request for it: "))
      << ::testing::PrintToString(r.rig.log.Lines());
  // The offline wording must not appear in addition to the right line, as it would send someone
  // looking for a network fault.
  EXPECT_TRUE(r.rig.log.With("offline release").empty()) << ::testing::PrintToString(r.rig.log.Lines());
  EXPECT_EQ(cloud.Deletes().size(), 1u);  // the earlier void only
}

// The cloud unreachable for the lookup and the void alike: the warning stays
// until the operator presses next, and the serial is not forgotten.
TEST(ReleaseMode, OfflineLookupThenVoidKeepsTheWarning) {
  // Both answers fail, so the station never learns what the chip is linked to and yet has to
  // accept the void and save it.
  FakeCloud cloud;
  cloud.Lookup(503);
  cloud.DeleteStatus(503);
  CloudRig r(cloud);
  auto found = r.Found();
  ASSERT_TRUE(found);
  // The tone tells this Found screen from the one for a vial whose link was confirmed.
  EXPECT_EQ(found->tone, station::Tone::Warn);
  r.Decide("void", kSerial, "returned_to_stock");
  ASSERT_TRUE(r.AwaitTitle("Not confirmed yet: this chip still taps to the OLD directions"));
  r.rig.reader->Lift();
  ASSERT_TRUE(r.Settled());
  // The title alone would not show that the warning stayed, as it was already awaited above.
  // Checking the last screen after the lift does.
  EXPECT_EQ(r.Last().title, "Not confirmed yet: this chip still taps to the OLD directions");
  EXPECT_TRUE(r.rig.log.With("[void] ok").empty());
  EXPECT_TRUE(r.Forgotten().empty());
  for (const auto& v : r.rig.screen.records.Of<station::Vial>()) EXPECT_EQ(v.title.find("retired"), std::string::npos);
  // This is what takes the warning down. The second waiting screen can come only now, which also
  // shows that the sticky screen did not stop the session.
  r.Decide("next", kSerial, "");
  ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Waiting, 2));
}

// A vial released or retired here no longer shows among the recent links as
// linked, with an unlink to offer.
TEST(ReleaseMode, ARecentLinkRowFollowsTheRelease) {
  struct Case {
    std::string act, note;
  };
  const Case cases[] = {{"release", "Released at this station."}, {"void", "Retired at this station."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.act);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    CloudRig r(cloud);
    // Published straight to the server to stand for a fill made at this station a moment ago. It
    // puts the row among the recent links that the release then has to update.
    station::State linked;
    linked.state = station::FillState::Bound;
    linked.serial = kSerial;
    linked.rx = "RX4471";
    r.rig.screen.server.Publish(linked);
    ASSERT_TRUE(r.Found());
    r.Decide(c.act, kSerial, "dose_change");
    // Looks at the last row of each published list, after checking that there is one. The row has
    // to remain with a changed state and a note, not vanish, so the operator can see what became
    // of the vial.
    auto row = r.rig.screen.records.Await<station::Links>(
        [](const station::Links& l) { return !l.rows.empty() && l.rows.back().state == station::LinkState::Unlinked; });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rows.back().note, c.note);
  }
}

// The station going back to filling (the idle time-out, or the operator
// leaving the screen) does not wipe a warning that the vial must not be
// handed out: it stays until it is read.
TEST(ReleaseMode, ANotConfirmedWarningOutlastsTheReturnToFilling) {
  const std::string warning = "Not confirmed yet: this chip still taps to the OLD directions";
  struct Case {
    std::string name;
    std::string act;
    // The two warnings share a title but not a cause, so this part of the message tells them
    // apart.
    std::string says;  // part of the warning's message
    // Empty when the skip line common to both rows is the only one expected.
    std::string log;
  };
  const Case cases[] = {
      {"a release", "release", "could not be sent", ""},
      {"a relink that still waits for its label", "relink", "no corrected label was linked to it",
       "[relink] NOT CONFIRMED serial=" + kSerial +
           ": the wait for the corrected label ended; the release waits in the queue and nothing is linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    cloud.DeleteStatus(503);
    CloudRig r(cloud);
    ASSERT_TRUE(r.Found());
    r.Decide(c.act, kSerial, "dose_change");
    // A queued relink shows the same warning title before its prompt, so waiting for the title
    // could return before the session asks for a label. The relink step is the sure sign that the
    // mode change will interrupt that wait.
    if (c.act == "relink") {
      ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Relink));
    } else {
      ASSERT_TRUE(r.AwaitTitle(warning));
    }
    r.rig.Mode("fill");
    ASSERT_TRUE(
        r.rig.log.Await("[skip] serial=" + kSerial + ": the not-confirmed warning stays on screen until it is read"))
        << ::testing::PrintToString(r.rig.log.Lines());
    if (!c.log.empty()) {
      EXPECT_TRUE(r.rig.log.Await(c.log));
    }
    // Still the warning and not the Off screen, although the station has gone back to filling.
    EXPECT_EQ(r.Last().title, warning);
    EXPECT_TRUE(r.Last().sticky);
    EXPECT_NE(r.Last().message.find(c.says), std::string::npos) << r.Last().message;
    EXPECT_NE(r.Last().message.find("Do not hand this vial to a patient."), std::string::npos);
    r.Decide("next", kSerial, "");
    // The step after "next" is Off, not Waiting: release mode has already ended, and only the
    // unread warning was holding its last screen.
    ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Off));
  }
}

// In every row the release has already succeeded when the row's action runs, so the chip is free
// from then on and the question is only whether it gets linked again. It may be linked without a
// second look if it was lifted, but not if the reader shows another chip or one that cannot be
// read.
TEST(ReleaseMode, Relink) {
  const std::string other = validSerial("K7M2P9R");
  const std::string notLinked = "free and not linked to anything";
  struct Case {
    const char* name;
    std::function<void(CloudRig&)> act;  // once the relink waits
    std::string title, message;
    station::Tone tone;
    std::string log;
    // bound decides whether a bind request must reach the cloud or none may. sticky is set for the
    // refusals, where the operator believes the vial is linked and has to be told it is not.
    bool bound, sticky;
  };
  const std::string linkedMessage =
      "Chip " + kSerial +
      " now taps to Rx RX4471. Stick the corrected label on the vial. Lift it and place the next "
      "one.";
  const Case cases[] = {
      {"the same chip", [](CloudRig& r) { EXPECT_TRUE(r.rig.flow->OfferFill(kFill)); }, "Linked to the corrected label",
       linkedMessage, station::Tone::Ok, "[relink] serial=" + kSerial + " rx=RX4471 ndc=00093-7180-56", true, false},
      {"the vial lifted first",
       [](CloudRig& r) {
         // With no chip on the reader there is nothing that contradicts the serial read before, so
         // the link goes ahead and the log records that the vial was gone.
         r.rig.reader->Lift();
         EXPECT_TRUE(r.rig.flow->OfferFill(kFill));
       },
       "Linked to the corrected label", linkedMessage, station::Tone::Ok,
       "[relink] chip lifted before relink; linking serial=" + kSerial + " anyway", true, false},
      {"a different chip",
       [&](CloudRig& r) {
         // A chip that is present and different does contradict it: linking then would leave the
         // operator holding a vial other than the one linked.
         r.rig.Chip(other);
         EXPECT_TRUE(r.rig.flow->OfferFill(kFill));
       },
       "A different chip is on the reader",
       "Expected " + kSerial + " and found " + other + ", so nothing was linked. Serial " + kSerial +
           " is free but NOT linked to the corrected label. Put the right vial back on the reader and start again.",
       station::Tone::Bad, "[relink] REFUSED: reader now holds " + other + ", expected " + kSerial, false, true},
      {"a chip that cannot be read",
       [](CloudRig& r) {
         // Two targets make the reader report more than one chip, so the serial cannot be
         // confirmed even though the expected chip is one of them.
         r.rig.reader->mem->Update([](nfc::MemoryTransport& m) { m.Targets = 2; });
         EXPECT_TRUE(r.rig.flow->OfferFill(kFill));
       },
       "That chip could not be read again",
       "This vial answers as two chips, which usually means a new label went on over an old one. A patient's phone "
       "could read either chip, so nothing was written and nothing was linked. Serial " +
           kSerial + " is free but NOT linked to the corrected label.",
       station::Tone::Bad, "[relink] REFUSED: could not re-read the chip: ", false, true},
      {"cancelled", [](CloudRig& r) { r.Decide("cancel", "", ""); }, "Chip " + kSerial + " is " + notLinked,
       "Nothing else was changed. It keeps its serial, so it can be linked again whenever you are ready.",
       station::Tone::Info, "[relink] skipped; serial=" + kSerial + " left free", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    CloudRig r(cloud);
    ASSERT_TRUE(r.Found());
    r.Decide("relink", kSerial, "wrong_directions");
    auto waiting = r.rig.AwaitVial(station::VialStep::Relink);
    ASSERT_TRUE(waiting);
    // The title says "free" because the release was confirmed. When it is only queued the prompt
    // reads differently, as the cases on unconfirmed relinks show.
    EXPECT_EQ(waiting->title, "Chip " + kSerial + " is free. Scan the corrected label now");
    EXPECT_EQ(waiting->message,
              "Keep the vial on the reader and beep the QR code on the corrected prescription label. The same chip is "
              "linked to it, with nothing written.");
    EXPECT_EQ(waiting->tone, station::Tone::Info);
    // The action starts only after the release is logged as done, so each outcome below concerns
    // the link alone.
    EXPECT_TRUE(r.rig.log.Await("[release] ok serial=" + kSerial + " reason=wrong_directions"));
    c.act(r);
    auto shown = r.AwaitTitle(c.title);
    ASSERT_TRUE(shown) << ::testing::PrintToString(r.rig.log.Lines());
    EXPECT_EQ(shown->message, c.message);
    EXPECT_EQ(shown->tone, c.tone);
    EXPECT_EQ(shown->sticky, c.sticky);
    EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    if (c.bound) {
      EXPECT_EQ(shown->rx, "RX4471");
      EXPECT_EQ(shown->ndc, "00093-7180-56");
      // Waits for the request to arrive before indexing into the list, since the cloud receives it
      // on another thread.
      ASSERT_TRUE(cloud.AwaitBinds(1));
      EXPECT_NE(cloud.Binds()[0].find(kSerial), std::string::npos);
      EXPECT_TRUE(r.rig.log.Await("[post] ok serial=" + kSerial + " rx=RX4471"));
    } else {
      EXPECT_TRUE(cloud.Binds().empty());
    }
    // The wait is over: a label scanned now is not taken.
    EXPECT_FALSE(r.rig.flow->OfferFill(kFill));
  }
}

// The chip is checked again just before a release or void: a vial swapped
// under the screen is never the one changed, and a vial lifted while the
// operator decides takes the screen back to waiting.
TEST(ReleaseMode, OnlyTheChipThatWasReadIsChanged) {
  const std::string other = validSerial("K7M2P9R");
  const std::string different = "A different chip is on the reader";
  struct Case {
    const char* name;
    std::string act;
    // Runs after the vial has been shown and before or without a decision, so the session holds
    // the old reading while the reader already holds something else.
    std::function<void(CloudRig&)> change;  // done to the reader while the vial is shown
    std::string title;                      // "" when the screen goes back to waiting
    std::string log;
  };
  const Case cases[] = {
      {"another chip's memory", "void", [&](CloudRig& r) { r.rig.Chip(other); }, different,
       "[release] REFUSED: reader now holds \"" + other + "\""},
      {"another chip with the same serial", "release",
       [](CloudRig& r) { r.rig.reader->mem->Update([](nfc::MemoryTransport& m) { m.UID.back() ^= 0x5A; }); }, different,
       "[release] REFUSED: reader now holds \"" + kSerial + "\""},
      {"the vial lifted", "relink", [](CloudRig& r) { r.rig.reader->Lift(); }, "",
       "[release] serial=" + kSerial + " lifted before a decision; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    CloudRig r(cloud);
    ASSERT_TRUE(r.Found());
    c.change(r);
    // A lifted vial is noticed without a decision: the screen goes back to waiting by itself. The
    // decision is sent after that, and must find no vial to apply to.
    if (c.title.empty()) {
      ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Waiting, 2));
      EXPECT_TRUE(r.rig.log.Await(c.log));
      r.Decide(c.act, kSerial, "dose_change");
      // A decision dropped here has no log line that the test could wait for, so it gives the
      // session a few more connects before it checks that nothing was sent.
      ASSERT_TRUE(r.Settled());
    } else {
      r.Decide(c.act, kSerial, "dose_change");
      auto shown = r.AwaitTitle(c.title);
      ASSERT_TRUE(shown) << ::testing::PrintToString(r.rig.log.Lines());
      EXPECT_EQ(shown->tone, station::Tone::Bad);
      EXPECT_TRUE(shown->sticky);
      EXPECT_NE(shown->message.find("nothing was changed"), std::string::npos);
      EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    }
    // Holds for all three rows whatever the act, void, release or relink: the check comes before
    // the request goes out.
    EXPECT_TRUE(cloud.Deletes().empty());
    EXPECT_TRUE(r.Forgotten().empty());
    EXPECT_TRUE(r.rig.log.With("[void] ok").empty());
    EXPECT_TRUE(r.rig.log.With("[release] ok").empty());
  }
}

// A relink ends on "Linked" only when the cloud confirmed both the release and
// the link; otherwise on a warning that stays until read, saying what did
// happen and not to hand the vial out.
TEST(ReleaseMode, ARelinkTheCloudDidNotConfirmIsNeverShownAsLinked) {
  const std::string kept = "Do not hand this vial to a patient.";
  struct Case {
    const char* name;
    // The answers to the delete and to the bind, in that order. A row fails one of the two and
    // lets the other succeed, so the warning can be traced to the step that was not confirmed.
    int release, bind;
    bool queue_writable;
    std::string prompt;  // the relink screen's title
    std::string title;
    station::Tone tone;
    std::vector<std::string> says;  // parts of the message
    std::string log;
    // Zero when the release is queued: the link then waits behind it and is not even tried,
    // because the cloud would still hold the old link. In the other rows the bind is sent once and
    // refused or not answered well.
    std::size_t binds;  // requests the cloud saw
    bool queued_card;   // the fill card shows the pair as saved here
  };
  // Shown when the cloud confirmed the release. The other prompt repeats the doubt in its title,
  // so the operator is not told that the chip is free when it is not.
  const std::string freePrompt = "Chip " + kSerial + " is free. Scan the corrected label now";
  const std::string queuedPrompt = "Not confirmed yet: scan the corrected label now";
  const Case cases[] = {
      {"the release queued, the link behind it",
       503,
       201,
       true,
       queuedPrompt,
       "Not confirmed yet: this chip still taps to the OLD directions",
       station::Tone::Warn,
       {"Serial " + kSerial + " could not be released", "link to Rx RX4471 waits behind the release", "(2 waiting)",
        "still taps to the old directions", kept},
       "[relink] NOT CONFIRMED serial=" + kSerial + ": the release and the link wait in the queue",
       0,
       true},
      {"the link queued",
       200,
       503,
       true,
       freePrompt,
       "Not confirmed yet: this chip does not open the corrected label",
       station::Tone::Warn,
       {"Chip " + kSerial + " is free", "link to Rx RX4471 is saved on this station", "(1 waiting)", kept},
       "[relink] NOT CONFIRMED serial=" + kSerial + ": the link waits in the queue",
       1,
       true},
      {"the link refused for the key",
       200,
       401,
       true,
       freePrompt,
       "The corrected label was not linked",
       station::Tone::Bad,
       {"Chip " + kSerial + " is NOT linked to the corrected label: the cloud would not accept this station's key.",
        "The chip is free."},
       "[relink] FAILED serial=" + kSerial + " rx=\"RX4471\": the cloud would not accept this station's key",
       1,
       false},
      {"the link neither sent nor saved",
       200,
       503,
       false,
       freePrompt,
       "The corrected label was not linked",
       station::Tone::Bad,
       {"is NOT linked to the corrected label: it could be neither sent nor saved on this station."},
       "[relink] FAILED serial=" + kSerial,
       1,
       false},
      {"the link already taken",
       200,
       409,
       true,
       freePrompt,
       "The corrected label was not linked",
       station::Tone::Bad,
       {"the cloud already has this serial linked to a fill"},
       "[relink] FAILED serial=" + kSerial,
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    cloud.DeleteStatus(c.release);
    cloud.BindStatus(c.bind);
    CloudRig r(cloud, c.queue_writable);
    ASSERT_TRUE(r.Found());
    r.Decide("relink", kSerial, "wrong_directions");
    auto prompt = r.rig.AwaitVial(station::VialStep::Relink);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->title, c.prompt);
    EXPECT_TRUE(r.rig.flow->OfferFill(kFill));
    // The screen after the label (a queued release has shown its own
    // warning before the prompt).
    auto shown = r.Await([&](const station::Vial& v) { return v.title == c.title && !v.rx.empty(); });
    ASSERT_TRUE(shown) << ::testing::PrintToString(r.rig.log.Lines());
    EXPECT_EQ(shown->tone, c.tone);
    EXPECT_TRUE(shown->sticky);
    EXPECT_EQ(shown->rx, "RX4471");
    for (const auto& part : c.says) EXPECT_NE(shown->message.find(part), std::string::npos) << shown->message;
    EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    EXPECT_EQ(cloud.Binds().size(), c.binds);
    // Looks at every screen of the case, so a success that was shown for a moment and then
    // corrected fails too.
    for (const auto& v : r.rig.screen.records.Of<station::Vial>()) EXPECT_NE(v.title, "Linked to the corrected label");
    // The warning outlasts the vial: only "next" clears it.
    r.rig.reader->Lift();
    ASSERT_TRUE(r.Settled());
    EXPECT_EQ(r.Last().title, c.title);
    // The fill card does not call the vial good to hand out.
    auto cards = r.rig.screen.records.Of<station::State>();
    ASSERT_FALSE(cards.empty());
    if (c.queued_card) {
      EXPECT_EQ(cards.back().state, station::FillState::Queued);
      EXPECT_EQ(cards.back().message,
                "Saved on this station, not sent yet: until the cloud has it, this chip does not open the corrected "
                "label. Do not hand the vial to a patient.");
    } else {
      // Refused or failed links need no particular card here, only one that does not claim the
      // link exists.
      EXPECT_NE(cards.back().state, station::FillState::Bound);
    }
  }
}

// Decisions count only for the screen they were sent from: a late "next"
// does not hide the vial the session waits on, and the relink wait is ended
// only by a label, "cancel" or a mode change.
TEST(ReleaseMode, DecisionsCountOnlyForTheirScreen) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  CloudRig r(cloud);
  ASSERT_TRUE(r.Found());
  // Taken before the late "next", so that a new screen shows up as a changed count even if it
  // looked the same as the one before.
  auto before = r.rig.screen.records.Of<station::Vial>().size();
  r.Decide("next", kSerial, "");
  // The log line proves the message was handled; only after that does an unchanged screen count
  // mean it was ignored.
  ASSERT_TRUE(r.rig.log.Await("[skip] next for \"" + kSerial + "\" ignored: the screen shows found"));
  EXPECT_EQ(r.rig.screen.records.Of<station::Vial>().size(), before);
  EXPECT_EQ(r.Last().step, station::VialStep::Found);

  r.Decide("relink", kSerial, "wrong_directions");
  ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Relink));
  // The loop variable is a std::string because the list holds character pointers, which could not
  // be joined with + to build the expected line. Each act is awaited in the log before the next is
  // sent, so none can overtake another.
  for (const std::string act : {"release", "void", "relink"}) {
    r.Decide(act, kSerial, "dose_change");
    EXPECT_TRUE(r.rig.log.Await("[relink] ignored a " + act + " aimed at \"" + kSerial + "\" while serial=" + kSerial +
                                " waits for its corrected label"));
  }
  r.Decide("next", kSerial, "");
  EXPECT_EQ(r.Last().step, station::VialStep::Relink);
  // The one delete is the relink's own release. A second would mean that one of the ignored
  // decisions had been carried out.
  EXPECT_EQ(cloud.Deletes().size(), 1u);
  // Still waiting: the label scanned now is linked to the released chip.
  EXPECT_TRUE(r.rig.flow->OfferFill(kFill));
  // Shows that the wait survived all four ignored decisions with the serial it began with.
  ASSERT_TRUE(r.AwaitTitle("Linked to the corrected label"));
  ASSERT_TRUE(cloud.AwaitBinds(1));
}

// Here the release was confirmed, so the chip is free and nothing needs to be read by the
// operator. That sets it apart from leaving a relink whose release is still queued, where a
// warning stays on screen.
TEST(ReleaseMode, AModeChangeEndsARelinkWithoutAScreen) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  CloudRig r(cloud);
  ASSERT_TRUE(r.Found());
  r.Decide("relink", kSerial, "wrong_directions");
  ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Relink));
  r.rig.Mode("fill");
  ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Off));
  auto vials = r.rig.screen.records.Of<station::Vial>();
  // Fatal, because the next line subtracts 2 from an unsigned size and would wrap round on a
  // shorter list.
  ASSERT_GE(vials.size(), 2u);
  // Relink directly before Off means that no result or warning was put in between.
  EXPECT_EQ(vials[vials.size() - 2].step, station::VialStep::Relink);
  EXPECT_TRUE(r.rig.log.With("[relink]").empty());
  EXPECT_FALSE(r.rig.flow->OfferFill(kFill));
  // Without a label there was nothing to link, and the label offered after the mode change was
  // turned down.
  EXPECT_TRUE(cloud.Binds().empty());
}

// ---- The armed release ----

struct ArmCase {
  const char* name;
  int lookup;  // 0: linked to RX4471
  // The cloud's answer to the delete. It plays no part when the lookup already refuses the chip.
  int release;
  std::string title, message;
  station::Tone tone;
  std::string log;
};

// Waits for a result, good or bad. An arming that ends without a vial goes to Off and never gets
// here, so tests of that ending look for the Off step themselves.
std::optional<station::ArmState> awaitArmResult(Rig& rig) {
  return rig.screen.records.Await<station::ArmState>(
      [](const station::ArmState& a) { return a.step == station::ArmStep::Result; });
}

// One scan does the lookup, the release and the return to filling with no further question to the
// operator. An offline lookup does not stop it, but a serial missing from the registry does, and
// then no delete is sent.
TEST(ArmedRelease, ByScannedSticker) {
  // Shared by two rows. The linked row puts a sentence naming the Rx in front; the offline row
  // cannot, because the lookup did not say which prescription it was.
  const std::string released =
      "The chip no longer opens a prescription page. It keeps its serial, so it can be linked again as it is, with "
      "nothing written to it. Recorded as: other (note it in the pharmacy log).";
  const ArmCase cases[] = {
      {"linked", 0, 200, "Vial " + kSerial + " released",
       "Rx RX4471 no longer opens when this chip is tapped. " + released, station::Tone::Ok,
       "[release] ok serial=" + kSerial + " reason=other (one-click)"},
      {"offline lookup", 503, 200, "Vial " + kSerial + " released", released, station::Tone::Ok,
       "[release] ok serial=" + kSerial + " reason=other (one-click)"},
      {"not in the registry", 404, 200, "This chip is not Corvane stock",
       "Serial " + kSerial +
           " is not in the registry, so there is nothing to release. It may be a chip from another system. Nothing "
           "was changed.",
       station::Tone::Bad, "[lookup] REFUSED serial=" + kSerial + ": not in the registry"},
      {"release queued", 0, 503, "Not confirmed yet: this chip still taps to the OLD directions",
       "Serial " + kSerial +
           " could not be sent because the cloud is unreachable. It is saved on this station and goes up by itself "
           "when the connection is back (1 waiting). Until then the chip still taps to the old directions. Do not "
           "hand this vial to a patient.",
       station::Tone::Warn, "[queue] offline release serial=" + kSerial + " reason=other: "},
      {"key rejected", 0, 401, "The cloud would not accept this station's key",
       "The release did not happen and was not saved. Ask the pharmacist to check api_key in pellion-agent.json. "
       "Nothing was changed.",
       station::Tone::Bad,
       "[auth] API key rejected on release serial=" + kSerial + " — check pellion-agent.json (NOT queued): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    if (c.lookup == 0) {
      cloud.Bound(kSerial);
    } else {
      cloud.Lookup(c.lookup);
    }
    cloud.DeleteStatus(c.release);
    Rig::Options o;
    // Without a reader a sticker code is the only way to name the vial, which is also what the
    // start line awaited below says.
    o.reader = false;
    CloudRig r(cloud, true, o);
    r.rig.Start();
    ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
    ASSERT_TRUE(r.rig.log.Await("[start] armed: the next sticker code scanned is released"));
    // Has to come after the start line, or the scan could arrive before the session is ready to
    // take it. True means the armed release took the code, so it is not handled as an ordinary
    // scan.
    ASSERT_TRUE(armedScan(*r.rig.screen.publisher, r.rig.flow.get(), classify::Kind::Serial, kSerial, std::nullopt));
    auto done = awaitArmResult(r.rig);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->serial, kSerial);
    EXPECT_EQ(done->title, c.title);
    EXPECT_EQ(done->message, c.message);
    EXPECT_EQ(done->tone, c.tone);
    EXPECT_TRUE(r.rig.log.Await("[release] armed: sticker code " + kSerial + " scanned"));
    EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    ASSERT_TRUE(r.rig.log.Await("[stop] armed release off"));
    // Whatever the outcome, the arming is used up by one scan and the station is filling again, so
    // a second sticker cannot be released by accident.
    ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Off));
    EXPECT_EQ(r.rig.screen.server.WorkMode(), station::WorkMode::Fill);
    // Only the 404 row stops before the delete. The row with the 503 lookup still sends one, as
    // the release does not depend on knowing the link.
    if (c.lookup != 404) {
      ASSERT_EQ(cloud.Deletes().size(), 1u);
      EXPECT_EQ(cloud.Deletes()[0].mode, "release");
      // Nobody is asked for a reason in a one-click release, so it is recorded as "other", which
      // the message tells the operator to note in the log.
      EXPECT_EQ(cloud.Deletes()[0].reason, "other");
    } else {
      EXPECT_TRUE(cloud.Deletes().empty());
    }
    // In this table a good tone goes with a link the cloud has dropped, so it also decides whether
    // the serial is forgotten: yes for the first two rows, no for the rest.
    EXPECT_EQ(r.Forgotten(),
              c.tone == station::Tone::Ok ? std::vector<std::string>{kSerial} : std::vector<std::string>{});
  }
}

TEST(ArmedRelease, ByTap) {
  // Gives a serial whose last character is wrong whatever the helper computes: it ends in Z unless
  // Z is the right one, and then in Y.
  const std::string bad = validSerial("K7M2P9Q") == "K7M2P9QZ" ? "K7M2P9QY" : "K7M2P9QZ";
  struct Case {
    const char* name;
    std::function<void(Rig&)> chip;
    // The serial the result must carry. Empty means the chip was refused before its serial could
    // be trusted, and the loop then expects no delete either.
    std::string serial, title, message, log;
  };
  const Case cases[] = {
      {"a linked vial", [](Rig& rig) { rig.Chip(kSerial); }, kSerial, "Vial " + kSerial + " released",
       "Rx RX4471 no longer opens when this chip is tapped. The chip no longer opens a prescription page. It keeps "
       "its serial, so it can be linked again as it is, with nothing written to it. Recorded as: other (note it in "
       "the pharmacy log).",
       "[chip] serial=" + kSerial},
      {"a serial that fails its check", [&](Rig& rig) { rig.Chip(bad); }, "", "That chip did not read cleanly",
       "It read as \"" + bad +
           "\", which is not an Corvane serial. Wipe the chip and the reader, then press the button again. Nothing "
           "was changed.",
       "[chip] REFUSED unreadable serial \"" + bad + "\""},
      {"two chips",
       [](Rig& rig) {
         rig.Chip(kSerial);
         // The chip itself holds a good serial, so the refusal comes from the number of chips and
         // not from what was read.
         rig.reader->mem->Update([](nfc::MemoryTransport& m) { m.Targets = 2; });
       },
       "", "Two chips detected, remove the old label",
       "This vial answers as two chips, which usually means a new label went on over an old one. A patient's phone "
       "could read either chip, so nothing was written and nothing was linked. Nothing was changed. Press the button "
       "again to try once more.",
       "[chip] REFUSED: nfc: more than one NFC chip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    Rig::Options o;
    o.arm_by = station::ArmBy::Tap;
    CloudRig r(cloud, true, o);
    c.chip(r.rig);
    // The chip is prepared and then lifted, and goes back on only after the arming is logged. That
    // makes it a tap made while armed, not a chip that was lying there beforehand.
    r.rig.reader->Lift();
    r.rig.Start();
    ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
    ASSERT_TRUE(r.rig.log.Await("[start] armed: the next chip tapped, or sticker code scanned, is released"));
    r.rig.reader->Place();
    auto done = awaitArmResult(r.rig);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->serial, c.serial);
    EXPECT_EQ(done->title, c.title);
    EXPECT_EQ(done->message, c.message);
    EXPECT_TRUE(r.rig.log.Await(c.log)) << ::testing::PrintToString(r.rig.log.Lines());
    ASSERT_TRUE(r.rig.log.Await("[stop] armed release off"));
    // One delete for the linked vial and none for the two refusals, though the cloud has the
    // serial linked in all three rows.
    EXPECT_EQ(cloud.Deletes().size(), c.serial.empty() ? 0u : 1u);
  }
}

TEST(ArmedRelease, AReaderThatIsNotAnsweringEndsTheArming) {
  FakeCloud cloud;
  Rig::Options o;
  o.arm_by = station::ArmBy::Tap;
  CloudRig r(cloud, true, o);
  r.rig.readers.noteReaderExpected(true);
  // Set before the start, so the armed wait meets the missing reader at once. This is reported as
  // a result and ends the arming, where an absent chip would just be waited for.
  r.rig.reader->Fail(base::Error(nfc::ErrNoReader));
  r.rig.Start();
  ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
  auto done = awaitArmResult(r.rig);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->serial, "");
  EXPECT_EQ(done->title, "The reader is not answering");
  EXPECT_EQ(done->message,
            "No NFC reader was found. Plug the ACR1252U (or the ACR122U) into a USB port, then scan the label again. "
            "Nothing was changed.");
  ASSERT_TRUE(r.rig.log.Await("[stop] armed release off"));
  // The station must not stay armed for a reader that may be plugged in later with a vial already
  // on it.
  EXPECT_EQ(r.rig.screen.server.WorkMode(), station::WorkMode::Fill);
  EXPECT_TRUE(cloud.Deletes().empty());
}

// The window has closed (the clock is past it) but nothing has ended the
// arming yet when the chip arrives: it is not released.
TEST(ArmedRelease, AChipAfterTheWindowClosedIsNotReleased) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  // Atomic because the flow may read the clock from its own thread while the test sets the flag.
  // The clock function holds its own shared pointer, so the flag lives as long as the rig can ask
  // for the time.
  auto late = std::make_shared<std::atomic<bool>>(false);
  Rig::Options o;
  o.arm_by = station::ArmBy::Tap;
  // Reads the real clock until the flag is set and then jumps an hour ahead, which closes the
  // window without making the test wait for it.
  o.ticks = [late] { return std::chrono::steady_clock::now() + (*late ? std::chrono::hours(1) : 0h); };
  CloudRig r(cloud, true, o);
  r.rig.Chip(kSerial);
  r.rig.reader->Lift();
  r.rig.Start();
  ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
  ASSERT_TRUE(r.rig.log.Await("[start] armed: the next chip tapped"));
  *late = true;
  // Laid down only after the clock has jumped. The session is still waiting for a chip at this
  // point, so it has to check the time again when one arrives and not rely on the wait having been
  // ended.
  r.rig.reader->Place();
  ASSERT_TRUE(r.rig.log.Await("[release] a chip arrived after the armed window closed; nothing was changed"));
  ASSERT_TRUE(r.rig.log.Await("[stop] armed release off"));
  EXPECT_TRUE(cloud.Deletes().empty());
  EXPECT_TRUE(r.rig.log.With("[chip] serial=").empty());
  // The late chip gets no result screen, good or bad: the arming just goes off, as it does when no
  // chip comes.
  for (const auto& a : r.rig.screen.records.Of<station::ArmState>()) EXPECT_NE(a.step, station::ArmStep::Result);
}

// However the session ends before a vial is released, its arming is ended
// with "Nothing was changed", and nothing waits on it: the station can be
// armed again, and a sticker scanned afterwards is not taken.
TEST(ArmedRelease, EveryWayOutEndsTheArming) {
  const std::string ended = "The one-click release ended before a vial was released. Nothing was changed.";
  struct Case {
    const char* name;
    bool scan;  // a sticker is scanned, and the lookup does not answer
  };
  const Case cases[] = {{"back to filling during the lookup", true}, {"back to filling while armed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    Rig::Options o;
    o.reader = false;
    CloudRig r(cloud, true, o);
    r.rig.Start();
    ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
    ASSERT_TRUE(r.rig.log.Await("[start] armed: the next sticker code scanned is released"));
    if (c.scan) {
      // Keeps the lookup from being answered, so the mode change is sure to arrive in the middle
      // of it.
      cloud.Hold(true);
      ASSERT_TRUE(r.rig.flow->OfferSerial(kSerial));
      // The request has reached the cloud, so the session is past taking the sticker and inside
      // the lookup.
      ASSERT_TRUE(cloud.AwaitLookups(1));
    }
    // The work mode returns to filling (the idle time-out, or any request).
    ASSERT_TRUE(r.rig.screen.server.RequestMode(station::WorkMode::Fill, "").has_value());
    // In the scanning row this comes while the lookup is still held, which shows that ending the
    // session does not wait for the cloud to answer.
    ASSERT_TRUE(r.rig.log.Await("[stop] armed release off"));
    // The late answer is let go after the session has ended. The empty delete list below shows it
    // no longer leads to a release.
    cloud.Hold(false);
    auto off = r.rig.screen.records.Await<station::ArmState>(
        [&](const station::ArmState& a) { return a.step == station::ArmStep::Off && a.message == ended; });
    ASSERT_TRUE(off);
    EXPECT_EQ(off->tone, station::Tone::Info);
    // The Off record must also be the last one, so nothing shows the station as armed or a vial as
    // released afterwards.
    EXPECT_EQ(r.rig.screen.records.Of<station::ArmState>().back().step, station::ArmStep::Off);
    EXPECT_FALSE(r.rig.flow->OfferSerial(kSerial));
    EXPECT_TRUE(cloud.Deletes().empty());
    ASSERT_TRUE(r.rig.screen.server.Arm().has_value());  // not stuck
    // VoidTap is the work mode while armed, so this confirms that the second arming took hold and
    // was not merely accepted.
    EXPECT_EQ(r.rig.screen.server.WorkMode(), station::WorkMode::VoidTap);
  }
}

// Cancelled before any vial: the chip laid down afterwards is not read.
TEST(ArmedRelease, CancellingTheArmingEndsTheWait) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  Rig::Options o;
  o.arm_by = station::ArmBy::Tap;
  CloudRig r(cloud, true, o);
  r.rig.Chip(kSerial);
  r.rig.reader->Lift();
  r.rig.Start();
  ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
  // Two more connects show that the wait for a chip is really running, so the cancel has to
  // interrupt it and does not simply come before it.
  ASSERT_TRUE(r.rig.reader->AwaitConnects(r.rig.reader->Connects() + 2));
  ASSERT_TRUE(r.rig.screen.server.Disarm("Cancelled."));
  ASSERT_TRUE(r.rig.log.Await("[stop] armed release off"));
  // The chip goes on only after the stop is logged. Had the wait survived the cancel, it would now
  // read the chip and release a linked vial.
  r.rig.reader->Place();
  ASSERT_TRUE(r.rig.AwaitVial(station::VialStep::Off));
  EXPECT_TRUE(cloud.Deletes().empty());
  EXPECT_TRUE(r.rig.log.With("[chip] serial=").empty());
}

// With a reader, the chip wait runs while a sticker code may be scanned: the
// scan ends the wait at once and its vial is released.
TEST(ArmedRelease, AStickerScannedWhileTheChipIsAwaitedIsReleased) {
  FakeCloud cloud;
  cloud.Bound(kSerial);
  Rig::Options o;
  o.arm_by = station::ArmBy::Tap;
  CloudRig r(cloud, true, o);
  // No chip is laid down at any time in this test, so the release can only come from the sticker.
  r.rig.reader->Lift();
  r.rig.Start();
  ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
  ASSERT_TRUE(r.rig.reader->AwaitConnects(r.rig.reader->Connects() + 2));
  // Offered while the chip wait is known to be running. The flow must take the code and break off
  // that wait, as otherwise it would last until the window closes.
  ASSERT_TRUE(r.rig.flow->OfferSerial(kSerial));
  auto done = awaitArmResult(r.rig);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->serial, kSerial);
  EXPECT_EQ(done->title, "Vial " + kSerial + " released");
  EXPECT_TRUE(r.rig.log.Await("[release] armed: sticker code " + kSerial + " scanned"));
  ASSERT_EQ(cloud.Deletes().size(), 1u);
}

// The flow goes away while work of its own is under way: its destructor ends
// that work and waits for it, so what the work logs is already there when the
// destructor returns, and nothing of it runs afterwards.
TEST(FlowShutdown, EndingTheFlowEndsItsWorkAndWaitsForIt) {
  struct Case {
    const char* name;
    bool reader;
    std::function<void(CloudRig&, FakeCloud&)> begin;  // returns with the work under way
    // Looked for after the flow is gone and without waiting, so it has to be written before the
    // destructor returns.
    std::string last_line;                             // logged by the work as it ends
  };
  const Case cases[] = {
      {"an unlink the cloud has not answered", false,
       [](CloudRig& r, FakeCloud& cloud) {
         cloud.HoldDeletes(true);
         // Reports a posted link for the serial first, so that the unlink on the next line has a
         // link to undo.
         r.rig.screen.publisher->uiSubmitted(binding::Outcome::Posted, 0, kSerial, kFill);
         // The unlink runs in the background: the call returns while the cloud holds the request.
         // When the flow ends, the unanswered unlink goes into the queue and is not lost, which is
         // the line this row expects.
         ASSERT_TRUE(r.rig.flow->Unlink(kSerial).has_value());
         ASSERT_TRUE(cloud.AwaitDeleteRequests(1));
       },
       "[queue] offline unlink serial=" + kSerial},
      {"an armed release waiting for a chip", true,
       [](CloudRig& r, FakeCloud&) {
         r.rig.reader->Lift();
         r.rig.Start();
         ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
         ASSERT_TRUE(r.rig.reader->AwaitConnects(r.rig.reader->Connects() + 2));
       },
       "[stop] armed release off"},
      {"an armed release looking its sticker up", false,
       [](CloudRig& r, FakeCloud& cloud) {
         // Holds the lookup, so the flow ends before any delete has been sent. The last row holds
         // the delete instead, so there the flow ends with the release itself unanswered.
         cloud.Hold(true);
         r.rig.Start();
         ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
         ASSERT_TRUE(r.rig.log.Await("[start] armed: the next sticker code scanned is released"));
         ASSERT_TRUE(r.rig.flow->OfferSerial(kSerial));
         ASSERT_TRUE(cloud.AwaitLookups(1));
       },
       "[stop] armed release off"},
      {"an armed release whose release the cloud has not answered", false,
       [](CloudRig& r, FakeCloud& cloud) {
         cloud.HoldDeletes(true);
         r.rig.Start();
         ASSERT_TRUE(r.rig.screen.server.Arm().has_value());
         ASSERT_TRUE(r.rig.log.Await("[start] armed: the next sticker code scanned is released"));
         ASSERT_TRUE(r.rig.flow->OfferSerial(kSerial));
         // The cloud has the delete and has not answered it, so the session is inside the release
         // when the flow is taken away.
         ASSERT_TRUE(cloud.AwaitDeleteRequests(1));
       },
       "[stop] armed release off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Bound(kSerial);
    Rig::Options o;
    o.reader = c.reader;
    o.arm_by = station::ArmBy::Tap;
    CloudRig r(cloud, true, o);
    c.begin(r, cloud);
    // A fatal assertion inside begin leaves only the lambda. Without this check the loop would go
    // on with work that never started.
    if (::testing::Test::HasFatalFailure()) return;
    // Only the flow ends: the rig's context, which Start was given, runs on.
    // The server lets go of the flow first, waiting for any call into it.
    r.rig.controller.reset();
    // Shows that the test held the last reference. If something else still owned the flow, reset
    // would not run the destructor and the checks below would prove nothing.
    std::weak_ptr<stationFlow> gone = r.rig.flow;
    r.rig.flow.reset();
    EXPECT_TRUE(gone.expired());
    // Looks the line up at once instead of awaiting it: a line that arrived a little later would
    // mean the destructor had not waited for the work.
    EXPECT_FALSE(r.rig.log.With(c.last_line).empty()) << ::testing::PrintToString(r.rig.log.Lines());
    // Counted before the held answers are let go. Work left running would be woken by them and
    // could log, which the last comparison is there to catch.
    const std::size_t lines = r.rig.log.Lines().size();
    cloud.Hold(false);
    cloud.HoldDeletes(false);
    // The context is still live, so it was the destructor that ended the work and not a cancelled
    // context.
    EXPECT_FALSE(r.rig.ctx.Done());
    EXPECT_EQ(r.rig.log.Lines().size(), lines);
  }
}

}  // namespace
}  // namespace agent
