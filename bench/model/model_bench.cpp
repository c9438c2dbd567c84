// The random model of the station's screens (the test's, longer): runs of
// random steps from consecutive seeds until the time is up, then the steps
// per second. A run that breaks a rule is printed with its seed and cut down
// to the fewest steps that still break the same rule (each cut tried three
// times: the flow's threads make a run's timing differ from one try to the
// next), then printed as the test's table of step lists writes it.
//
//   model_bench [--seconds N] [--steps N] [--seed S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flow/station_model_test_util.h"

namespace {

using namespace agent::testing::model;

// The first violation of the rule in up to three runs of steps, or "".
std::string breaks(const std::vector<Step>& steps, const std::string& rule) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const auto& v : RunSteps(steps)) {
      if (RuleOf(v) == rule) return v;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  int length = 40;
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--steps")) length = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  long steps = 0;
  int runs = 0;
  // At least one run, so that --seconds 0 runs one seed again.
  for (std::uint64_t s = seed; runs == 0 || elapsed() < seconds; ++s, ++runs) {
    auto list = MakeSteps(s, length);
    auto found = RunSteps(list);
    steps += static_cast<long>(list.size());
    if (!found.empty()) {
      std::printf("violation, seed %llu: %s\nsteps:\n%s", static_cast<unsigned long long>(s), found.front().c_str(),
                  Describe(list).c_str());
      std::printf("the same run again: model_bench --seed %llu --steps %d --seconds 0\n",
                  static_cast<unsigned long long>(s), length);
      std::fflush(stdout);
      const std::string rule = RuleOf(found.front());
      auto shortest = Shrink(list, [&](const std::vector<Step>& steps) { return !breaks(steps, rule).empty(); });
      std::string again = breaks(shortest, rule);
      std::printf("shortest list that still breaks the rule (%zu steps): %s\n%s", shortest.size(),
                  again.empty() ? "(it did not fail again in three runs)" : again.c_str(), Describe(shortest).c_str());
      std::printf("as a case of StationModel.StepListsThatOnceBrokeARule:\n%s\n", AsCode(shortest).c_str());
      return 1;
    }
  }
  std::printf("%d runs, %ld steps in %.1f s: %.0f steps/s, no violation (seeds %llu to %llu)\n", runs, steps, elapsed(),
              static_cast<double>(steps) / elapsed(), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed + static_cast<std::uint64_t>(runs) - 1));
  return 0;
}
