// The day's count shared by processes (POSIX: the processes are forked).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "station/daycount.h"

namespace station {
namespace {

namespace fs = std::filesystem;

base::Time At(int day, int hh) {
  using namespace std::chrono;
  return base::Time{sys_days{year{2026} / 12 / day} + hours(hh), 0};
}

// The tray station and a console session count in the same file at once:
// real processes, each with its own count, and no link is lost.
TEST(DayCount, ProcessesCountingAtOnceLoseNothing) {
  fs::path dir = fs::temp_directory_path() / fmt::format("pellion-daycount-processes-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / std::string(kDayCountFileName)).string();
  constexpr int kChildren = 3;
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DayCount count(file);
      for (int n = 0; n < kEach; ++n) count.Add(At(18, 9));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  DayCount mine(file);
  for (int n = 0; n < kEach; ++n) mine.Add(At(18, 9));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(mine.Today(At(18, 10)).linked, (kChildren + 1) * kEach);
  EXPECT_EQ(DayCount(file).Today(At(18, 10)).linked, (kChildren + 1) * kEach);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace station
