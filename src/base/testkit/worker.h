// Worker programs for tests of several processes at once: started with
// arguments, told when to begin through their standard input, and ended at
// once (kill -9, TerminateProcess) as a power cut or a crash would end them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

class Worker {
 public:
  // Starts program (a path) with args; its standard input is a pipe from
  // this process, its output and error this process's. Null when it cannot
  // be started.
  static std::unique_ptr<Worker> Start(const std::string& program, const std::vector<std::string>& args);
  ~Worker();  // kills the worker when it still runs, and waits for it
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Writes bytes to its standard input; false when it has gone.
  bool Send(std::string_view bytes);
  // Ends its standard input: a worker that reads to the end stops by itself.
  void CloseInput();
  // Ends it at once, whatever it is doing.
  void Kill();
  // Waits for its end: its exit code, or -1 when it was killed.
  int Wait();

  struct Handle;  // the platform's process and pipe

 private:
  explicit Worker(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// The path of a program built into the folder of the running test program
// (name without ".exe").
std::string ProgramBeside(std::string_view name);

}  // namespace base::testing
