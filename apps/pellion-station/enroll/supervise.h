// The supervisor: runs the station as a child process and starts it again
// when it stops unexpectedly, with a growing pause, but not when a person
// closed it or it cannot start at all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/childprocess.h"

namespace agent {

inline constexpr base::Duration kFirstRestartPause = std::chrono::seconds(5);
inline constexpr base::Duration kLongestRestartPause = std::chrono::seconds(60);
// A child that ran this long starts the pauses over.
inline constexpr base::Duration kSteadyRun = std::chrono::minutes(5);
// How long a child asked to stop may take to shut down before it is ended.
inline constexpr base::Duration kChildStopGrace = std::chrono::seconds(10);

// The child's arguments: these without every --supervise, -supervise or
// --supervise=<value>.
std::vector<std::string> supervisedArgs(const std::vector<std::string>& args);

// The arguments as they may be logged or shown: the value of --api-key
// (also -api-key, and either with "=value") replaced by kHiddenValue.
inline constexpr std::string_view kHiddenValue = "[hidden]";
std::vector<std::string> shownArgs(const std::vector<std::string>& args);

// The pause before the next start: 5s at first or after a run of 5 minutes
// or more, else twice the previous one, at most 60s.
base::Duration nextRestartPause(std::optional<base::Duration> previous, base::Duration ranFor);

// What the supervisor reaches out to; tests swap them.
struct SuperviseEnv {
  std::function<base::Expected<std::string>()> executable_path;  // nullptr: the running program's
  std::function<base::Expected<std::unique_ptr<ChildProcess>>(const std::string&, const std::vector<std::string>&)>
      start;                                                        // nullptr: StartChild
  std::function<std::chrono::steady_clock::time_point()> now;       // nullptr: the steady clock
  std::function<bool(base::Duration, const base::Context&)> sleep;  // true when the pause passed before stop ended
  base::Duration stop_grace = kChildStopGrace;
};

// Supervises until the child ends on purpose (0), cannot start (3), or stop
// ends (0). args are this process's arguments after the program name.
int supervise(const std::vector<std::string>& args, const base::Context& stop, const SuperviseEnv& env = {});

// supervise, ended by an interrupt or terminate request.
int runSupervisor(const std::vector<std::string>& args, const SuperviseEnv& env = {});

}  // namespace agent
