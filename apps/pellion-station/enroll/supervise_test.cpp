/*
 * Tests the argument filters and the pause rule directly, and the supervisor loop with real child
 * processes. The test child takes its orders from flags: which codes to exit with, and which files
 * to leave behind as evidence of its starts, arguments and process id. FakeTime stands in for the
 * clock and the pauses in most loop tests, so minutes of waiting pass at once, and LogCapture
 * shows which decision the loop reported. The last test uses the real clock and real signals.
 */
#include "enroll/supervise.h"

#include <gtest/gtest.h>

#include <deque>

#include "tests/station_test_util.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// The supervisor's clock and sleep: each child "runs" for the time the
// test gives it, and a pause passes at once and is noted.
struct FakeTime {
  // Moves forward only by the listed runs and by the pauses, never by real time.
  std::chrono::steady_clock::time_point t{};
  // One entry is used up per child; once the list is empty, a child counts as having run for 0s.
  std::deque<base::Duration> runs;  // how long each child runs on this clock
  // Flips at each clock reading, which is how a reading at a start is told from one at an end.
  bool child_running = false;
  std::vector<base::Duration> pauses;
  // When unset, the pause counts as having passed in full. Returning false tells the supervisor
  // that a stop cut it short.
  std::function<bool(const base::Context&)> during_pause;  // may end the supervisor

  // The functions keep a pointer to this object, so it must outlive the environment it hands out.
  SuperviseEnv Env() {
    SuperviseEnv env;
    env.executable_path = []() -> base::Expected<std::string> { return testing::testChildPath(); };
    // The supervisor reads the clock once before each start and once after
    // each end.
    env.now = [this] {
      // With runs = {6min}, the first reading returns t and the second returns t + 6min, so the
      // supervisor sees a run of 6 minutes. An extra clock reading in supervise would upset this
      // pairing.
      if (child_running && !runs.empty()) {
        t += runs.front();
        runs.pop_front();
      }
      child_running = !child_running;
      return t;
    };
    env.sleep = [this](base::Duration d, const base::Context& stop) {
      pauses.push_back(d);
      t += d;
      return during_pause ? during_pause(stop) : true;
    };
    return env;
  }
};

// Splits text in which each line ends with a newline, and drops the newlines: "a\nb\n" gives "a"
// and "b". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(SupervisedArgs, DropEverySpellingOfSupervise) {
  using V = std::vector<std::string>;
  EXPECT_EQ(supervisedArgs({"--supervise", "--quiet"}), V{"--quiet"});
  EXPECT_EQ(supervisedArgs({"-supervise=true", "--sim", "--supervise=false"}), V{"--sim"});
  // Any number of leading dashes is ignored, but the name must match in full, so "--supervised" is
  // passed on.
  EXPECT_EQ(supervisedArgs({"---supervise", "--supervised", "--port", "COM3"}), (V{"--supervised", "--port", "COM3"}));
  EXPECT_EQ(supervisedArgs({}), V{});
}

TEST(ShownArgs, HideTheApiKeyInEverySpelling) {
  using V = std::vector<std::string>;
  struct Case {
    V args, shown;
  };
  // Only the first "=" separates name and value, so all of "k=2" is hidden. A bare "api-key"
  // without a dash is an ordinary value, and "--api-keys" is a different flag.
  const Case cases[] = {
      {{"--api-key", "k-1", "--quiet"}, {"--api-key", "[hidden]", "--quiet"}},
      {{"-api-key", "k-1"}, {"-api-key", "[hidden]"}},
      {{"--api-key=k-1", "-api-key=k=2"}, {"--api-key=[hidden]", "-api-key=[hidden]"}},
      {{"--api-key="}, {"--api-key=[hidden]"}},
      {{"--api-key"}, {"--api-key"}},  // no value follows: nothing to hide
      {{"--station", "api-key", "--api-keys=x"}, {"--station", "api-key", "--api-keys=x"}},
      {{"--", "--api-key", "x"}, {"--", "--api-key", "x"}},  // after "--" nothing is a flag
  };
  for (const Case& c : cases) EXPECT_EQ(shownArgs(c.args), c.shown) << ::testing::PrintToString(c.args);
}

// The key goes to the child as given, and never into the log.
TEST(Supervise, TheWatchingLineHidesTheApiKey) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  std::string record = dir / "record";
  std::vector<std::string> args{"--supervise", "--api-key", "k-secret-1", "--api-key=k-secret-2", "--record=" + record};
  EXPECT_EQ(supervise(args, base::Context::Background(), time.Env()), 0) << log.Text();
  // The child records one line per start, with its arguments separated by \x1f. A single line
  // therefore also shows that it was started once.
  EXPECT_EQ(lines(testing::readText(record)),
            std::vector<std::string>{"--api-key\x1fk-secret-1\x1f--api-key=k-secret-2\x1f--record=" + record});
  EXPECT_TRUE(log.Has(
      fmt::format("[supervise] watching {} --api-key [hidden] --api-key=[hidden] --record=", testing::testChildPath())))
      << log.Text();
  // Both keys begin with this text, so one search covers the two spellings.
  EXPECT_EQ(log.Text().find("k-secret"), std::string::npos) << log.Text();
}

TEST(RestartPause, DoublesUpToAMinuteAndStartsOverAfterASteadyRun) {
  EXPECT_EQ(nextRestartPause(std::nullopt, 0s), 5s);
  EXPECT_EQ(nextRestartPause(5s, 1s), 10s);
  // One second short of a steady run still doubles the pause: 80s, cut to 60s. Exactly 5 minutes,
  // in the last check, already starts the pauses over.
  EXPECT_EQ(nextRestartPause(40s, 4min + 59s), 60s);
  EXPECT_EQ(nextRestartPause(60s, 0s), 60s);
  EXPECT_EQ(nextRestartPause(60s, 5min), 5s);
}

// Four exits with code 2 give the four pauses, and the fifth start exits with 3, which ends the
// loop without another pause. runs is empty, so each child counts as having run for 0s.
TEST(Supervise, RestartsACrashingChildAfterGrowingPausesAndStopsOnExit3) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  std::string count = dir / "count", record = dir / "record";
  std::vector<std::string> args{"--supervise", "--quiet", "--count-file=" + count, "--codes=2,2,2,2,3",
                                "--record=" + record};
  EXPECT_EQ(supervise(args, base::Context::Background(), time.Env()), 3) << log.Text();
  EXPECT_EQ(time.pauses, (std::vector<base::Duration>{5s, 10s, 20s, 40s}));
  // Five starts, each with the supervisor's arguments but --supervise.
  std::string want = fmt::format("--quiet\x1f--count-file={}\x1f--codes=2,2,2,2,3\x1f--record={}", count, record);
  EXPECT_EQ(lines(testing::readText(record)), std::vector<std::string>(5, want));
  EXPECT_TRUE(log.Has(fmt::format("[supervise] watching {} --quiet --count-file=", testing::testChildPath())));
  EXPECT_TRUE(log.Has("[supervise] the station stopped after 0s (exit 2), starting it again in 5s"));
  EXPECT_TRUE(log.Has("[supervise] the station stopped after 0s (exit 2), starting it again in 40s"));
  EXPECT_TRUE(log.Has(
      "[supervise] the station could not start, and starting it again would not change that: see the line above"));
}

TEST(Supervise, PausesStopAtAMinuteAndALongRunStartsThemOver) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  // Nine runs go with the nine codes below. The first six pauses climb from 5s to 60s and stay
  // there, the 6min run brings the next one back to 5s, and the 0s run after it doubles that to
  // 10s. The last child exits with 0, so there are eight pauses, not nine.
  time.runs = {0s, 0s, 0s, 0s, 0s, 0s, 6min, 0s, 90s};
  std::vector<std::string> args{"--count-file=" + (dir / "count"), "--codes=2,2,2,2,2,2,1,2,0"};
  EXPECT_EQ(supervise(args, base::Context::Background(), time.Env()), 0) << log.Text();
  EXPECT_EQ(time.pauses, (std::vector<base::Duration>{5s, 10s, 20s, 40s, 60s, 60s, 5s, 10s}));
  // Exit 1 is treated just like exit 2: any code other than 0 and 3 leads to a restart.
  EXPECT_TRUE(log.Has("[supervise] the station stopped after 6m0s (exit 1), starting it again in 5s"));
  EXPECT_TRUE(log.Has("[supervise] the station was closed on purpose after 1m30s, so this is closing too"));
}

TEST(Supervise, AChildClosedOnPurposeEndsTheSupervisor) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  EXPECT_EQ(supervise({"--codes=0"}, base::Context::Background(), time.Env()), 0) << log.Text();
  EXPECT_TRUE(time.pauses.empty());
  EXPECT_TRUE(log.Has("[supervise] the station was closed on purpose after 0s, so this is closing too"));
}

TEST(Supervise, AStopDuringAPauseStartsNoOtherChild) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  // Cancels the context and returns false, as a real sleep does when a stop interrupts it.
  time.during_pause = [](const base::Context& c) {
    c.Cancel();
    return false;
  };
  std::string count = dir / "count";
  EXPECT_EQ(supervise({"--count-file=" + count, "--codes=2"}, stop, time.Env()), 0) << log.Text();
  // The count file holds the number of starts, so "1" shows that the loop ended before a second
  // one.
  EXPECT_EQ(testing::readText(count), "1");
  EXPECT_TRUE(log.Has("[supervise] asked to stop while waiting to start the station again"));
}

TEST(Supervise, AStopEndsTheRunningChildToo) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  std::string pidFile = dir / "pid";
  std::jthread stopper([&] {
    // The pid file appears once the child is running, so the stop arrives during the wait for the
    // child and not before its start.
    if (testing::waitForFile(pidFile)) stop.Cancel();
  });
  // A child that does not take the request (on Windows this one does not
  // listen for it) is ended once the grace is over.
  SuperviseEnv env = time.Env();
  // The grace is waited out in real time, since it does not go through FakeTime's clock. The short
  // value spares the test the default ten seconds.
  env.stop_grace = 200ms;
  EXPECT_EQ(supervise({"--pid-file=" + pidFile}, stop, env), 0) << log.Text();
  stopper.join();
  int pid = std::stoi(testing::readText(pidFile));
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_TRUE(log.Has("[supervise] asked to stop, so the station was stopped too"));
}

// The station is asked first, so it shuts down in order (its queue and
// ledger closed) rather than being ended from outside.
TEST(Supervise, AStopAsksTheStationToShutDownFirst) {
  TempDir dir("supervise");
  LogCapture log;
  FakeTime time;
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  std::string pidFile = dir / "pid";
  std::jthread stopper([&] {
    if (testing::waitForFile(pidFile)) stop.Cancel();
  });
  EXPECT_EQ(supervise({"--until-asked=" + pidFile}, stop, time.Env()), 0) << log.Text();
  stopper.join();
  // The child itself writes this file when it takes the request, so its content shows an orderly
  // end; a killed child could not have written it.
  EXPECT_EQ(testing::readText(pidFile + ".asked"), "asked\n");
  EXPECT_TRUE(testing::processGone(std::stoi(testing::readText(pidFile))));
}

TEST(Supervise, AChildThatCannotStartOrNoProgramFileEndsWith3) {
  LogCapture log;
  FakeTime time;
  // Two failures with the same status follow: first a path is found but no program is there to
  // start, then the path itself cannot be found.
  SuperviseEnv env = time.Env();
  env.executable_path = []() -> base::Expected<std::string> {
    return (std::filesystem::temp_directory_path() / "no-such-pellion-station").string();
  };
  EXPECT_EQ(supervise({"--quiet"}, base::Context::Background(), env), 3) << log.Text();
  EXPECT_TRUE(log.Has("[supervise] could not start the station: "));

  env.executable_path = []() -> base::Expected<std::string> { return base::Failf("no /proc here"); };
  EXPECT_EQ(supervise({"--quiet"}, base::Context::Background(), env), 3) << log.Text();
  EXPECT_TRUE(log.Has(
      "[supervise] cannot find this program's own file (no /proc here), so there is nothing to watch: start the "
      "station directly instead"));
}

#ifndef _WIN32
// The real stop requests: the supervisor ends on SIGTERM or Ctrl+C, and its
// child with it.
TEST(Supervise, TerminateOrInterruptStopsSupervisorAndChild) {
  // Both signals must take the same path through runSupervisor, so each gets a fresh folder, log
  // and child.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir("supervise");
    LogCapture log;
    std::string pidFile = dir / "pid";
    // Only the program path is replaced; clock, pauses and grace are the real ones.
    SuperviseEnv env;
    env.executable_path = []() -> base::Expected<std::string> { return testing::testChildPath(); };
    std::jthread sender([&] {
      // The signal goes to the test's own process. runSupervisor sets up its notifier before it
      // starts the child, so by the time the pid file exists the signal is caught; earlier, its
      // default action would end the test run.
      if (testing::waitForFile(pidFile)) ::kill(::getpid(), sig);
    });
    EXPECT_EQ(runSupervisor({"--supervise", "--pid-file=" + pidFile}, env), 0) << sig;
    sender.join();
    EXPECT_TRUE(testing::processGone(std::stoi(testing::readText(pidFile)))) << sig;
    EXPECT_TRUE(log.Has("[supervise] asked to stop, so the station was stopped too")) << sig;
  }
}
#endif

}  // namespace
}  // namespace agent
