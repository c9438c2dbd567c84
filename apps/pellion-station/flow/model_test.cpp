// The station's release, relink and batch screens driven at random against
// the mock cloud, checking after every step what must always hold (see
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = RunSteps(c.steps);
    EXPECT_TRUE(found.empty()) << found.front() << "\nsteps:\n" << Describe(c.steps);
  }
}

}  // namespace
}  // namespace agent
