/*
 * Runs the station as a child in a loop and decides after each end whether to start it again.
 * runSupervisor turns a signal into the cancelling of a context, and supervise watches that
 * context both while the child runs and while it pauses. Exit codes 0 and 3 end the loop, and
 * other codes lead to a pause from nextRestartPause. The child gets its arguments from
 * supervisedArgs, while the log gets them through shownArgs.
 */
#include "enroll/supervise.h"

#include <fmt/format.h>

#include "base/channel.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/tasks.h"
#include "platform/shutdown.h"

namespace agent {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

std::vector<std::string> shownArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool valueNext = false;
  bool flagsEnded = false;
  for (const std::string& a : args) {
    // This comes before the test for "--": whatever follows --api-key is its value, even when it
    // looks like a flag.
    if (valueNext) {
      out.emplace_back(kHiddenValue);
      valueNext = false;
      continue;
    }
    out.push_back(a);
    if (flagsEnded) continue;
    if (a == "--") {
      flagsEnded = true;  // the flag parser reads no flags after it
      continue;
    }
    std::string_view name = a;
    if (!name.starts_with('-')) continue;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name == "api-key") {
      valueNext = true;
    } else if (name.starts_with("api-key=")) {
      // The length difference is the count of dashes, so the spelling is kept: "--api-key=k-1" has
      // 13 characters and name 11, which leaves "--".
      out.back() = a.substr(0, a.size() - name.size()) + "api-key=" + std::string(kHiddenValue);
    }
  }
  return out;
}

// The name must end there or go on with "=", so "--supervised" stays. A child given the flag would
// be told to supervise in turn.
std::vector<std::string> supervisedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    std::string_view name = a;
    while (name.starts_with('-')) name.remove_prefix(1);
    if (name == "supervise" || name.starts_with("supervise=")) continue;
    out.push_back(a);
  }
  return out;
}

// Testing previous first keeps the line below from reading an empty optional. After 40s the double
// is 80s, cut to 60s.
base::Duration nextRestartPause(std::optional<base::Duration> previous, base::Duration ranFor) {
  if (ranFor >= kSteadyRun || !previous) return kFirstRestartPause;
  return std::min(*previous * 2, kLongestRestartPause);
}

int supervise(const std::vector<std::string>& args, const base::Context& stop, const SuperviseEnv& env) {
  auto now = [&] { return env.now ? env.now() : std::chrono::steady_clock::now(); };
  auto exe = env.executable_path ? env.executable_path() : base::ExecutablePath();
  if (!exe) {
    base::Logf("supervise",
               "cannot find this program's own file ({}), so there is nothing to watch: start the station directly "
               "instead",
               exe.error());
    return 3;
  }
  std::vector<std::string> childArgs = supervisedArgs(args);
  base::Logf("supervise", "watching {} {}", *exe, joined(shownArgs(childArgs)));

  std::optional<base::Duration> pause;
  for (;;) {
    auto started = now();
    auto child = env.start ? env.start(*exe, childArgs) : StartChild(*exe, childArgs);
    // A child that failed to start leaves this at 0, so the test of child below must come before
    // the test for code 0, or the failure would pass for a close on purpose.
    int code = 0;
    bool stopped = false;
    if (child) {
      // The child's end arrives through a queue of one, so the wait can
      // give way to a stop request.
      base::Channel<int> ended(1);
      // The waiter ends with the child, which a stop terminates or kills.
      base::TaskGroup waiter;
      // The task holds references to ended and child, so both are declared before its group.
      waiter.Go([&ended, &child](const base::Context&) { ended.Send((*child)->Wait()); });
      std::optional<int> result = ended.Receive(stop);
      if (!result) {
        stopped = true;
        (*child)->Terminate();
        result = ended.ReceiveFor(env.stop_grace);
        if (!result) {
          (*child)->Kill();
          result = ended.Receive();
        }
      }
      code = result.value_or(-1);
    }
    base::Duration ran = now() - started;
    // Rounding is for the log only; the pause is chosen from the exact time.
    std::string ranText = base::FormatDuration(std::chrono::round<std::chrono::seconds>(ran));

    // Checked before the exit code, so that a child ending just as the stop arrives is not started
    // again.
    if (stopped || stop.Done()) {
      base::Logf("supervise", "asked to stop, so the station was stopped too");
      return 0;
    }
    if (!child) {
      base::Logf("supervise", "could not start the station: {}", child.error());
      return 3;
    }
    if (code == 0) {
      base::Logf("supervise", "the station was closed on purpose after {}, so this is closing too", ranText);
      return 0;
    }
    if (code == 3) {
      base::Logf("supervise",
                 "the station could not start, and starting it again would not change that: see the line above");
      return 3;
    }
    pause = nextRestartPause(pause, ran);
    base::Logf("supervise", "the station stopped after {} (exit {}), starting it again in {}", ranText, code,
               base::FormatDuration(*pause));
    bool slept = env.sleep ? env.sleep(*pause, stop) : !stop.WaitFor(*pause);
    if (!slept || stop.Done()) {
      base::Logf("supervise", "asked to stop while waiting to start the station again");
      return 0;
    }
  }
}

int runSupervisor(const std::vector<std::string>& args, const SuperviseEnv& env) {
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  base::Channel<int> requests(1);
  SignalNotifier notifier(requests);
  base::TaskGroup forward;
  forward.Go([&requests, stop](const base::Context&) {
    if (requests.Receive(stop)) stop.Cancel();
  });
  int status = supervise(args, stop, env);
  // Needed because supervise can also return without a signal, for example when the child exits
  // with 0.
  stop.Cancel();  // ends the forwarding task's wait
  return status;
}

}  // namespace agent
