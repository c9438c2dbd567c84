#include "flow/unbind.h"

#include <string>

#include <gtest/gtest.h>

#include "binding/client.h"
#include "binding/reason.h"

namespace agent {
namespace {

// A client answer for each result, as the binding client gives it.
binding::Result answerFor(UnlinkResult u) {
  switch (u) {
    case UnlinkResult::Done:
      return {binding::Outcome::Deleted, std::nullopt};
    case UnlinkResult::AlreadyUnlinked:
      return {binding::Outcome::NotBound, std::nullopt};
    case UnlinkResult::Queued:
      return {binding::Outcome::Queued, base::Error::Msg("release: server returned status 503")};
    case UnlinkResult::NotSaved:
      return {binding::Outcome::Queued, base::Error::Msg("queue.jsonl: disk full")
                                            .Wrap("release failed and enqueue failed")
                                            .With(binding::ErrNotSaved)};
    case UnlinkResult::KeyRejected:
      return {binding::Outcome::KeyRejected, base::Error::Msg("release: server returned status 401")};
    case UnlinkResult::Failed:
      return {binding::Outcome::NotBound, base::Error(binding::ErrUnknownReason, "\"why\"")};
  }
  return {};
}

bool hasOkLine(const UnlinkReport& r) {
  for (const LogLine& l : r.log) {
    if (l.text.starts_with("ok ")) return true;
  }
  return false;
}

// Every result, asked from every place, says something on every surface, and
// only a result the cloud confirmed ever reads as done: a release or void
// that waits in the queue, or that could be neither sent nor saved, is never
// shown, logged, counted or marked as one that happened.
TEST(UnlinkTable, EveryResultSaysSomethingAndOnlyAConfirmedOneReadsAsDone) {
  const UnlinkAsked places[] = {UnlinkAsked::ReleaseMode, UnlinkAsked::Armed, UnlinkAsked::RecentLink,
                                UnlinkAsked::Batch, UnlinkAsked::Console};
  for (UnlinkResult u : kUnlinkResults) {
    for (UnlinkAsked asked : places) {
      for (UnlinkMode mode : {UnlinkMode::Release, UnlinkMode::Void}) {
        SCOPED_TRACE(testing::Message() << "result " << static_cast<int>(u) << " asked " << static_cast<int>(asked)
                                        << " mode " << modeWord(mode));
        UnlinkFacts f{
            .asked = asked, .mode = mode, .serial = "7KQ4M2XA", .reason = binding::Reason::Other, .waiting = 3};
        f.answer = answerFor(u);
        ASSERT_EQ(unlinkResultOf(f.answer), u);
        const UnlinkReport r = reportUnlink(f);
        EXPECT_EQ(r.result, u);
        EXPECT_FALSE(r.title.empty());
        EXPECT_FALSE(r.message.empty());
        EXPECT_NE(r.tone, station::Tone::None);
        EXPECT_FALSE(r.log.empty());
        for (const LogLine& l : r.log) {
          EXPECT_FALSE(l.tag.empty());
          EXPECT_NE(l.text.find("7KQ4M2XA"), std::string::npos) << l.text;
        }
        EXPECT_FALSE(r.batch_message.empty());
        if (!confirmed(u)) {
          EXPECT_FALSE(r.row_note.empty());
          EXPECT_FALSE(r.banner_title.empty());
          EXPECT_FALSE(r.banner.empty());
        } else {
          EXPECT_FALSE(r.console_line.empty());
        }

        EXPECT_EQ(r.tone == station::Tone::Ok, confirmed(u));
        EXPECT_EQ(r.row_ok, confirmed(u));
        EXPECT_EQ(r.batch_status == station::BatchStatus::Voided, confirmed(u));
        EXPECT_EQ(!r.console_line.empty(), confirmed(u));
        EXPECT_EQ(hasOkLine(r), confirmed(u));
        if (u == UnlinkResult::Queued) {
          EXPECT_EQ(r.title, kNotConfirmed);
          EXPECT_EQ(r.tone, station::Tone::Warn);
          EXPECT_NE(r.message.find("(3 waiting)"), std::string::npos);
          EXPECT_NE(r.message.find("Do not hand this vial to a patient."), std::string::npos);
          EXPECT_EQ(r.batch_status, station::BatchStatus::Queued);
          EXPECT_NE(r.banner_title.find("IS NOT CONFIRMED YET"), std::string::npos);
          EXPECT_EQ(r.cloud, std::optional<bool>(false));
        } else {
          // Only a request that waits in the queue is said to be saved.
          EXPECT_NE(r.title, kNotConfirmed);
          EXPECT_NE(r.batch_status, station::BatchStatus::Queued);
          EXPECT_EQ(r.message.find("saved on this station"), std::string::npos);
        }
        EXPECT_EQ(stands(u), confirmed(u) || u == UnlinkResult::Queued);
      }
    }
  }
}

// A request neither sent nor written to the queue is a failure in its own
// words, however its outcome reads.
TEST(UnlinkTable, NotSavedIsAFailureThatSaysWhy) {
  UnlinkFacts f{.asked = UnlinkAsked::ReleaseMode,
                .mode = UnlinkMode::Void,
                .serial = "7KQ4M2XA",
                .reason = binding::Reason::Other};
  f.answer = answerFor(UnlinkResult::NotSaved);
  const UnlinkReport r = reportUnlink(f);
  EXPECT_FALSE(stands(r.result));
  EXPECT_EQ(r.title, "The void did not go through");
  EXPECT_EQ(r.message, "release failed and enqueue failed: queue.jsonl: disk full. Nothing was changed.");
  EXPECT_EQ(r.cloud, std::nullopt);
  EXPECT_EQ(r.batch_status, station::BatchStatus::Failed);
  EXPECT_EQ(r.banner_title, "VOID FAILED - NOTHING WAS CHANGED");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].tag, "void");
  EXPECT_EQ(r.log[0].text, "FAILED serial=7KQ4M2XA: release failed and enqueue failed: queue.jsonl: disk full");
}

}  // namespace
}  // namespace agent
