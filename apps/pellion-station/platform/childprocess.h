// Other programs started from an argument vector, never from a line that a
// shell would read: each argument reaches the program as it was given.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

// A running child that shares this process's standard input, output and
// error.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Waits for the end: 0 after a clean end, the child's own exit code, 1
  // when the waiting failed, -1 when no exit status is known (ended by a
  // signal). Called once, possibly on another thread than the two below.
  virtual int Wait() = 0;
  // Asks the child to end, so the station shuts down in order: SIGTERM; on
  // Windows, where a windowless program has no such request, the child's
  // stop-request event (stopRequestEventName), which its SignalNotifier
  // waits on. A child that does not listen may go on running: Kill it.
  virtual void Terminate() = 0;
  // Ends the child at once.
  virtual void Kill() = 0;
};

base::Expected<std::unique_ptr<ChildProcess>> StartChild(const std::string& program,
                                                         const std::vector<std::string>& args);

struct CapturedRun {
  int exit_code = 0;
  std::string output;  // standard output and error together, as UTF-8
};

// Runs a program to its end without a window, its standard output and error
// captured together and its standard input empty. An error means it could
// not be started, or did not end within the runner's time limit (it is
// ended then).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual base::Expected<CapturedRun> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The platform's runner. A program that has not ended after limit is ended
// and reported as an error: a tool that waits for a service that never
// answers must not hold up the station.
inline constexpr std::chrono::milliseconds kRunLimit{30000};
std::shared_ptr<ProcessRunner> NewProcessRunner(std::chrono::milliseconds limit = kRunLimit);

// The error of a run that was ended at its time limit.
base::Error runTimedOut(const std::string& program, std::chrono::milliseconds limit);

// The command line from which a Windows program's C runtime splits exactly
// these arguments again: the program in quotes, then each argument, quoted
// and with its backslashes and quotes escaped when it needs it.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace agent
