#include "station/daycount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"

namespace station {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A folder of the test's own, gone afterwards.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name) {
    path = fs::temp_directory_path() /
           fmt::format("pellion-daycount-{}-{}", name, steady_clock::now().time_since_epoch().count());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File() const { return (path / std::string(kDayCountFileName)).string(); }
};

// The log lines written while it lives.
class Lines {
 public:
  Lines() {
    base::SetLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { base::SetLogOutput(nullptr); }
  std::vector<std::string> With(const std::string& text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// 2026-12-<day> at hh:mm, five hours west of UTC: the date is the local one.
base::Time At(int day, int hh, int mm = 0) {
  auto local = sys_days{year{2026} / 12 / day} + hours(hh) + minutes(mm);
  return base::Time{local + hours(5), -5 * 3600};
}

// What a station sees of the day's count, step by step: each step counts a
// link or only reads, at a time, in the same process or after a restart (a
// new count on the same file).
TEST(DayCount, FollowsTheLocalDayAcrossRestartsAndClockChanges) {
  enum class Op { Add, Read };
  struct Step {
    Op op;
    base::Time at;
    std::int64_t want;
    bool restart = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string logged;  // a line the run must have logged, when not empty
  };
  const Case cases[] = {
      {"a restart the same day keeps the count",
       {{Op::Add, At(18, 9), 1}, {Op::Add, At(18, 10), 2}, {Op::Read, At(18, 11), 2, true}, {Op::Add, At(18, 12), 3}}},
      {"local midnight starts at 0",
       {{Op::Add, At(18, 23, 59), 1}, {Op::Read, At(19, 0, 0), 0}, {Op::Add, At(19, 0, 1), 1, true}}},
      // The date is the local one: 23:30 at five hours west is already the
      // next day in UTC, and still the same day here.
      {"the day is the local date", {{Op::Add, At(18, 1), 1}, {Op::Add, At(18, 23, 30), 2}}},
      {"the next day after a restart is 0", {{Op::Add, At(18, 9), 1}, {Op::Read, At(19, 8), 0, true}}},
      // Yesterday had 2; today began; the clock is then set back to
      // yesterday: yesterday's count does not come back as today's, and
      // today's is still there once the clock is right again.
      {"a clock set back to yesterday",
       {{Op::Add, At(17, 9), 1},
        {Op::Add, At(17, 10), 2},
        {Op::Add, At(18, 9), 1},
        {Op::Add, At(18, 10), 2},
        {Op::Read, At(17, 11), 0},
        {Op::Add, At(17, 12), 1},
        {Op::Read, At(18, 11), 2, true},
        {Op::Add, At(18, 12), 3}},
       "is dated 2026-12-18, after today's date 2026-12-17: the clock is behind it"},
      // No link yet today, but the day was seen: the clock set back then
      // does not bring yesterday's count back either.
      {"a clock set back before today's first link",
       {{Op::Add, At(17, 9), 1}, {Op::Read, At(18, 0, 5), 0}, {Op::Read, At(17, 23, 58), 0, true}},
       "after today's date 2026-12-17"},
      // A file from a clock that ran days ahead: a new day here, logged.
      {"a count file from a future date",
       {{Op::Add, At(25, 9), 1}, {Op::Read, At(18, 9), 0, true}, {Op::Add, At(18, 10), 1}, {Op::Read, At(25, 10), 1}},
       "is dated 2026-12-25, after today's date 2026-12-18"},
      {"a clock set forward starts a new day", {{Op::Add, At(18, 9), 1}, {Op::Add, At(21, 9), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines log;
    TempDir dir("steps");
    auto count = std::make_unique<DayCount>(dir.File());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.restart) count = std::make_unique<DayCount>(dir.File());
      DayTally t = s.op == Op::Add ? count->Add(s.at) : count->Today(s.at);
      EXPECT_EQ(t.linked, s.want);
      if (s.op == Op::Add) {
        EXPECT_EQ(t.last, s.at);
      }
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(log.With(c.logged).size(), 1u) << c.logged;
    }
    // Whatever happened, the file reads back.
    auto text = base::ReadFile(dir.File());
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(DayCount::Parse(*text).has_value()) << *text;
  }
}

TEST(DayCount, TheFileHoldsTheDayAndTheLastLink) {
  TempDir dir("file");
  DayCount count(dir.File());
  count.Add(At(18, 9));
  count.Add(At(18, 10, 42));
  auto text = base::ReadFile(dir.File());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"days\":{\"2026-12-18\":2},\"last\":\"2026-12-18T10:42:00-05:00\"}\n");
  // The lock beside it stays; the count file is replaced whole.
  EXPECT_TRUE(fs::exists(dir.File() + ".lock"));
}

// A count file that does not read is said once and written afresh at the
// next link; a place that cannot be written keeps the count in memory.
TEST(DayCount, AFileInTroubleNeverStopsTheCount) {
  struct Case {
    const char* name;
    std::string content;  // of the count file; "/" makes a folder of its name
    std::string logged;
    bool rewritten;
  };
  const Case cases[] = {
      {"torn", R"({"days":{"2026-12-18":)", "does not read", true},
      {"not a count", R"({"days":{"2026-12-18":-4}})", "does not read", true},
      {"not a date", R"({"days":{"yesterday":4}})", "does not read", true},
      {"a folder in its place", "/", "cannot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines log;
    TempDir dir("trouble");
    if (c.content == "/") {
      fs::create_directories(dir.File());
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(dir.File(), c.content).has_value());
    }
    DayCount count(dir.File());
    EXPECT_EQ(count.Today(At(18, 9)).linked, 0);
    EXPECT_EQ(count.Add(At(18, 9)).linked, 1);
    EXPECT_EQ(count.Add(At(18, 10)).linked, 2);
    EXPECT_EQ(count.Today(At(18, 11)).linked, 2);
    EXPECT_FALSE(log.With(c.logged).empty());
    EXPECT_LE(log.With("[count]").size(), 2u)
        << "said once, not at every look: " << ::testing::PrintToString(log.With("[count]"));
    if (c.rewritten) {
      auto text = base::ReadFile(dir.File());
      ASSERT_TRUE(text.has_value());
      auto days = DayCount::Parse(*text);
      ASSERT_TRUE(days.has_value()) << *text;
      EXPECT_EQ(days->counts.at("2026-12-18"), 2);
    }
  }
}

TEST(DayCount, WithoutAFileItCountsInMemory) {
  DayCount count;
  EXPECT_EQ(count.Add(At(18, 9)).linked, 1);
  EXPECT_EQ(count.Add(At(18, 9)).linked, 2);
  EXPECT_EQ(count.Today(At(19, 9)).linked, 0);
  EXPECT_EQ(count.Today(At(18, 9)).linked, 0) << "the day has moved on";
}

}  // namespace
}  // namespace station
