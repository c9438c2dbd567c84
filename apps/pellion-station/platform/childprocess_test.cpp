#include "platform/childprocess.h"

#include <gtest/gtest.h>

#include "tests/station_test_util.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#else
#include <signal.h>

#include <sstream>
#endif

namespace agent {
namespace {

#ifdef _WIN32
constexpr bool kIsWindows = true;
#else
constexpr bool kIsWindows = false;
#endif

// Arguments that a shell line would break: blanks, quotes, backslashes
// before quotes and at the end, shell operators, an empty one.
const std::vector<std::string> kAwkwardArgs = {
    "plain",
    "two words",
    "",
    "say \"hi\"",
    "\"",
    "a\\b",
    "trailing\\",
    "trailing space\\",
    "back\\\"quote",
    "back\\\\\"quote",
    "\\\\server\\share\\",
    "C:\\Program Files\\Corvane & Co\\pellion-station.exe",
    "x&y|z<w>v^u%PATH%!v!",
    "\ttab",
    "'single'",
    "$(echo no) `echo no` ;echo no",
};

TEST(WindowsCommandLine, QuotesByTheRulesOfTheCRuntime) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\\b", "a\\b"},                                // backslashes alone stay as they are
      {"trailing\\", "trailing\\"},                    // no quotes: nothing to escape
      {"trailing space\\", "\"trailing space\\\\\""},  // doubled before the closing quote
      {"back\\\"quote", "\"back\\\\\\\"quote\""},      // 2n+1 before a quote
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"x&y", "x&y"},
      {"\ttab", "\"\ttab\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsCommandLine("C:\\p.exe", {c.arg}), "\"C:\\p.exe\" " + c.written) << c.arg;
  }
  EXPECT_EQ(windowsCommandLine("C:\\My Programs\\p.exe", {}), "\"C:\\My Programs\\p.exe\"");
}

// Under wine this is the C runtime of Windows splitting the command line;
// on Linux the argument vector goes through as it is.
TEST(ProcessRunner, EveryArgumentReachesTheChildIntact) {
  std::vector<std::string> args = kAwkwardArgs;
  args.push_back("--echo");
  auto run = NewProcessRunner()->Run(testing::testChildPath(), args);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  std::vector<std::string> got;
  std::size_t at = 0;
  while (at < run->output.size()) {
    std::size_t end = run->output.find('\x1e', at);
    if (end == std::string::npos) break;
    got.push_back(run->output.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(got, args);
}

TEST(ProcessRunner, ReportsTheExitCodeAndAProgramThatCannotStart) {
  testing::TempDir dir("runner");
  auto run = NewProcessRunner()->Run(testing::testChildPath(), {"--count-file=" + (dir / "n"), "--codes=7"});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->output, "");

  auto missing = NewProcessRunner()->Run(dir / "no-such-program", {});
  EXPECT_FALSE(missing.has_value());
}

// A program that never ends is ended at the runner's time limit and
// reported, so a hung tool cannot hold up whoever ran it.
TEST(ProcessRunner, EndsAProgramThatOutlivesItsTimeLimit) {
  testing::TempDir dir("runner-limit");
  auto run =
      NewProcessRunner(std::chrono::milliseconds(300))->Run(testing::testChildPath(), {"--pid-file=" + (dir / "pid")});
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message().find("did not finish within 300ms and was ended"), std::string::npos)
      << run.error().message();
}

TEST(StartChild, WaitsForTheExitCodeAndEndsAChildOnRequest) {
  testing::TempDir dir("child");
  auto child = StartChild(testing::testChildPath(), {"--count-file=" + (dir / "n"), "--codes=42"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ((*child)->Wait(), 42);

  // A child that does not listen for stop requests: SIGTERM ends it on
  // Linux; on Windows only Kill does.
  std::string pidFile = dir / "pid";
  auto longRunning = StartChild(testing::testChildPath(), {"--pid-file=" + pidFile});
  ASSERT_TRUE(longRunning.has_value()) << longRunning.error().message();
  ASSERT_TRUE(testing::waitForFile(pidFile));
  if (kIsWindows) {
    (*longRunning)->Kill();
  } else {
    (*longRunning)->Terminate();
  }
  int code = (*longRunning)->Wait();
  EXPECT_NE(code, 0);
  longRunning->reset();
  EXPECT_TRUE(testing::processGone(std::stoi(testing::readText(pidFile))));
}

// Terminate asks, as the station's own stop requests do (SIGTERM; on
// Windows its stop-request event): a child that listens shuts down in
// order and ends with 0 rather than being ended from outside.
TEST(StartChild, TerminateAsksAListeningChildToStop) {
  testing::TempDir dir("child-ask");
  std::string pidFile = dir / "pid";
  auto child = StartChild(testing::testChildPath(), {"--until-asked=" + pidFile});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE(testing::waitForFile(pidFile));
  (*child)->Terminate();
  EXPECT_EQ((*child)->Wait(), 0);
  EXPECT_EQ(testing::readText(pidFile + ".asked"), "asked\n");
}

#ifdef _WIN32
// A child inherits the handles it is given (standard input, output, error)
// and no other inheritable handle of this process, such as a listening
// socket. The child sets the event by its handle number: only an inherited
// handle can reach it.
TEST(ChildHandles, OnlyTheStandardHandlesAreInherited) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::string number = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  testing::TempDir dir("child-handles");
  auto run = NewProcessRunner()->Run(testing::testChildPath(), {"--set-event=" + number});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the runner's child inherited it";
  auto child = StartChild(testing::testChildPath(), {"--set-event=" + number});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ((*child)->Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the started child inherited it";
  CloseHandle(event);
}
#endif

#ifndef _WIN32
// Started by a parent that ignores SIGCHLD (a service manager or a shell
// that does), the process would have its children reaped by the system and
// read every exit as a failed wait.
class IgnoredSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old_chld_), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  struct sigaction old_chld_ {
  }, old_pipe_{};
};

TEST_F(IgnoredSignals, ExitCodesStillArrive) {
  testing::TempDir dir("child-sigchld");
  for (int want : {0, 3, 42}) {
    auto child = StartChild(testing::testChildPath(), {"--count-file=" + (dir / "n"), fmt::format("--codes={}", want)});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ((*child)->Wait(), want);
    auto run = NewProcessRunner()->Run(testing::testChildPath(),
                                       {"--count-file=" + (dir / "m"), fmt::format("--codes={}", want)});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exit_code, want);
  }
}

// What the child itself ignores, as the kernel shows it.
TEST_F(IgnoredSignals, TheChildStartsWithTheDefaults) {
  auto run = NewProcessRunner()->Run("/bin/grep", {"^SigIgn:", "/proc/self/status"});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::istringstream in(run->output);
  std::string label, hex;
  in >> label >> hex;
  ASSERT_EQ(label, "SigIgn:") << run->output;
  unsigned long long ignored = std::stoull(hex, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGCHLD - 1)), 0u) << hex;
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << hex;
}
#endif

}  // namespace
}  // namespace agent
