/*
 * Feeds literal bodies to the decoders and checks which are accepted and what lands in the record.
 * A table covers the mode request, from syntax to key spelling and value types. Other records get
 * single cases, and a last test nests brackets very deeply.
 */
#include "station/body.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(BodyTest, ModeRequests) {
  // mode and reason are left empty for refused bodies, where they are not compared.
  struct Case {
    std::string body;
    bool ok;
    std::string mode = "";
    std::string reason = "";
  };
  Case cases[] = {
      {R"({"mode":"release"})", true, "release"},
      {R"({"mode":"batch_void","reason":"damaged"})", true, "batch_void", "damaged"},
      {R"(  {"reason":"x", "mode":"fill"}  )", true, "fill", "x"},
      {R"({"mode":"fill","mode":"release"})", true, "release"},  // the later key wins
      {R"({"mode":null})", true, ""},
      {"null", true},
      {"{}", true},
      {R"({"mode":"fill"} trailing words)", true, "fill"},  // whatever follows the value is not read
      {R"({"mode":"fill"}{"mode":"release"})", true, "fill"},
      {"", false},
      {"   ", false},
      {R"({"mode":"fill","extra":1})", false},
      {R"({"Mode":"fill"})", false},  // keys match exactly
      {R"({"mode":5})", false},
      {R"({"mode":true})", false},
      {R"({"mode":["fill"]})", false},
      {R"({"mode":{"a":"b"}})", false},
      {R"({"mode":"fill")", false},
      {R"(["fill"])", false},
      {R"("fill")", false},
      {"42", false},
      {"{'mode':'fill'}", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeModeRequest(c.body);
    // ASSERT stops the test at the first mismatch, so below here r agrees with c.ok and can be
    // read.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrBadBody));
      continue;
    }
    EXPECT_EQ(r->mode, c.mode) << c.body;
    EXPECT_EQ(r->reason, c.reason) << c.body;
  }
}

TEST(BodyTest, EachRecordTakesOnlyItsOwnKeysAndTypes) {
  auto action = DecodeAction(R"({"act":"void","serial":"ABCDEFGH","reason":"damaged"})");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->act, Act::Void);
  // An act no page has is kept as unknown for the controller to refuse.
  auto odd = DecodeAction(R"({"act":"dance","serial":"ABCDEFGH","reason":"damaged"})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->act, Act::Unknown);
  EXPECT_EQ(action->serial, "ABCDEFGH");
  EXPECT_EQ(action->reason, "damaged");
  // mode is a valid key elsewhere, but an action does not list it.
  EXPECT_FALSE(DecodeAction(R"({"act":"void","mode":"fill"})"));

  auto arm = DecodeArmRequest(R"({"armed":true})");
  ASSERT_TRUE(arm);
  EXPECT_TRUE(arm->armed);
  EXPECT_FALSE(DecodeArmRequest(R"({"armed":"true"})"));
  EXPECT_FALSE(DecodeArmRequest(R"({"armed":1})"));

  auto unlink = DecodeUnlinkRequest(R"({"id":"l3"})");
  ASSERT_TRUE(unlink);
  EXPECT_EQ(unlink->id, "l3");
  EXPECT_FALSE(DecodeUnlinkRequest(R"({"id":3})"));

  auto change = DecodeSettingsChange(R"({"pharmacy_name":"Harbor \u003cLane\u003e"})");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->pharmacy_name, "Harbor <Lane>");
  EXPECT_FALSE(DecodeSettingsChange(R"({"pharmacy":"x"})"));
}

TEST(BodyTest, DeepNestingIsRefusedWithoutTrouble) {
  std::string deep(100000, '[');
  // The first bracket is refused, so the other 99,999 are not parsed.
  EXPECT_FALSE(DecodeModeRequest(deep));
  // Here the array starts inside the object, after a known key, and is refused at its first
  // bracket too.
  EXPECT_FALSE(DecodeModeRequest("{\"mode\":" + deep));
}

}  // namespace
}  // namespace station
