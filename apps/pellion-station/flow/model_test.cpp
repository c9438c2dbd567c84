// The station's release, relink and batch screens and its blank-chip fills
// driven at random against the mock cloud, checking after every step what must always hold (see
// station_model_test_util.h). A fixed seed runs every time, and a fresh one
// that is printed when it fails; PELLION_MODEL_SEED runs one seed again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "flow/station_model_test_util.h"

namespace agent {
namespace {

using namespace testing::model;

constexpr int kRuns = 20;
constexpr int kSteps = 40;

// Runs kRuns runs of kSteps steps from seed; the first failure, described.
std::string runSeed(std::uint64_t seed) {
  for (int run = 0; run < kRuns; ++run) {
    auto steps = MakeSteps(seed * 1000 + static_cast<std::uint64_t>(run), kSteps);
    auto found = RunSteps(steps);
    if (!found.empty()) {
      return "seed " + std::to_string(seed) + ", run " + std::to_string(run) + ": " + found.front() + "\nsteps:\n" +
             Describe(steps);
    }
  }
  return "";
}

TEST(StationModel, EveryStepKeepsTheVialsSafe) {
  std::vector<std::uint64_t> seeds{20261216};
  if (const char* s = std::getenv("PELLION_MODEL_SEED")) {
    seeds = {std::strtoull(s, nullptr, 10)};
  } else {
    seeds.push_back(std::random_device{}());
  }
  for (auto seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string failure = runSeed(seed);
    EXPECT_EQ(failure, "") << "run it again with PELLION_MODEL_SEED=" << seed;
  }
}

// Step lists that once broke a rule, each kept as it was found.
TEST(StationModel, StepListsThatOnceBrokeARule) {
  const Step place0{Op::Place, 0, ""}, place1{Op::Place, 1, ""}, pause{Op::Pause, 0, ""};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a void pressed for vial 0 after vial 1 took its place",
       {place0, {Op::Release, 0, ""}, pause, pause, place1, {Op::Decide, kShown, "void"}, pause, pause}},
      {"a relink whose release was only queued",
       {place0,
        {Op::Release, 0, ""},
        pause,
        pause,
        {Op::CloudDown, 0, ""},
        {Op::Decide, kShown, "relink"},
        pause,
        {Op::Label, 0, ""},
        pause,
        pause}},
      {"a batch void under a reason nobody knows", {{Op::BatchUnknown, 0, ""}, pause, place0, pause}},
      {"the batch ended while the cloud was still looking the vial up",
       {{Op::Batch, 0, ""},
        {Op::CloudSlow, 0, ""},
        place0,
        pause,
        pause,
        {Op::Fill, 0, ""},
        {Op::CloudUp, 0, ""},
        pause,
        pause,
        pause,
        pause,
        pause,
        pause,
        {Op::Replay, 0, ""},
        pause}},
      {"a vial read again as the idle limit passed",
       {{Op::Place, 3, ""},
        {Op::Release, 0, ""},
        {Op::BlankFill, 0, ""},
        {Op::BlankFill, 0, ""},
        {Op::Arm, 0, ""},
        {Op::Release, 0, ""},
        {Op::Idle, 0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = RunSteps(c.steps);
    EXPECT_TRUE(found.empty()) << found.front() << "\nsteps:\n" << Describe(c.steps);
  }
}

// The bench's shrinker: a failure that needs three steps in order, hidden
// in a long run, comes back as just those three; a run that does not fail
// comes back whole.
TEST(StationModel, ShrinkKeepsOnlyTheStepsThatBreakTheRule) {
  auto isVoidAfterSwap = [](const std::vector<Step>& steps) {
    std::size_t want = 0;
    for (const auto& s : steps) {
      if (want == 0 && s.op == Op::Place && s.vial == 0) want = 1;
      if (want == 1 && s.op == Op::Place && s.vial == 1) want = 2;
      if (want == 2 && s.op == Op::Decide && s.act == "void") return true;
    }
    return false;
  };
  std::vector<Step> steps;  // a random run without places and decisions of its own
  for (const auto& s : MakeSteps(20261216, 60)) {
    if (s.op != Op::Place && s.op != Op::Decide) steps.push_back(s);
  }
  steps.insert(steps.begin() + 5, Step{Op::Place, 0, ""});
  steps.insert(steps.begin() + 20, Step{Op::Place, 1, ""});
  steps.push_back(Step{Op::Decide, kShown, "void"});
  ASSERT_TRUE(isVoidAfterSwap(steps));
  auto shortest = Shrink(steps, isVoidAfterSwap);
  ASSERT_EQ(shortest.size(), 3u) << Describe(shortest);
  EXPECT_EQ(Describe(shortest), "  0: place vial 0\n  1: place vial 1\n  2: void the vial shown\n");
  EXPECT_EQ(AsCode(shortest), "{{Op::Place, 0, \"\"},\n {Op::Place, 1, \"\"},\n {Op::Decide, kShown, \"void\"}}");

  auto never = [](const std::vector<Step>&) { return false; };
  EXPECT_EQ(Describe(Shrink(steps, never)), Describe(steps));
}

// A cut-down run counts only when it breaks the same rule: where it broke
// and which serial or count it named do not matter, the rule does.
TEST(StationModel, RuleOfAViolation) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"after step 3: the cloud was asked to unlink MD0000A9, which was not on the reader when that was decided",
       "at the end: the cloud was asked to unlink MP000ACY, which was not on the reader when that was decided", true},
      {"after step 1: the station started with 2 lines waiting while its queue holds 1",
       "after step 9: the station started with 5 lines waiting while its queue holds 4", true},
      {"after step 3: the cloud was asked to unlink MD0000A9, which was not on the reader when that was decided",
       "after step 3: a void of MD0000A9 reached the cloud after its batch had ended", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(RuleOf(c.a) == RuleOf(c.b), c.same) << RuleOf(c.a) << "\n" << RuleOf(c.b);
  }
  EXPECT_EQ(RuleOf("after step 12: the idle limit passed and the station stayed in batch_void"),
            "the idle limit passed and the station stayed in batch_void");
}

}  // namespace
}  // namespace agent
