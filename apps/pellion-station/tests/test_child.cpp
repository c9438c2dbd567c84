// A child program for the supervisor and process tests. Its arguments say
// what it does; any it does not know are ignored (the station's own flags).
//   --echo                 writes each argument followed by \x1e to standard output
//   --record=F             appends its arguments to F, one line per run, \x1f between them
//   --count-file=F --codes=2,2,3
//                          run n (counted in F) exits with the n-th code, the last one after that
//   --pid-file=F           writes its process number to F, then runs until it is ended
//   --until-asked=F        listens for stop requests as the station does, writes its process
//                          number to F, and on a request writes F.asked and exits 0
//   --set-event=H          (Windows) sets the event whose handle number is H, when this
//                          process has such a handle (it inherited it)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "platform/shutdown.h"

#ifdef _WIN32
#include <windows.h>
int ownPid() { return static_cast<int>(GetCurrentProcessId()); }
void setEvent(const std::string& handle) {
  SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(handle))));
}
#else
#include <unistd.h>
int ownPid() { return static_cast<int>(::getpid()); }
void setEvent(const std::string&) {}
#endif

void writePid(const std::string& file) {
  {
    std::ofstream tmp(file + ".tmp");
    tmp << ownPid() << "\n";
  }
  std::rename((file + ".tmp").c_str(), file.c_str());
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string countFile, codes = "0", pidFile, untilAsked;
  for (const std::string& a : args) {
    if (a == "--echo") {
      for (const std::string& b : args) {
        std::fwrite(b.data(), 1, b.size(), stdout);
        std::fputc('\x1e', stdout);
      }
      return 0;
    }
    if (a.rfind("--record=", 0) == 0) {
      std::ofstream rec(a.substr(9), std::ios::app | std::ios::binary);
      for (std::size_t i = 0; i < args.size(); ++i) rec << (i ? "\x1f" : "") << args[i];
      rec << "\n";
    }
    if (a.rfind("--count-file=", 0) == 0) countFile = a.substr(13);
    if (a.rfind("--codes=", 0) == 0) codes = a.substr(8);
    if (a.rfind("--pid-file=", 0) == 0) pidFile = a.substr(11);
    if (a.rfind("--until-asked=", 0) == 0) untilAsked = a.substr(14);
    if (a.rfind("--set-event=", 0) == 0) setEvent(a.substr(12));
  }
  if (!untilAsked.empty()) {
    base::Channel<int> requests(1);
    agent::SignalNotifier notifier(requests);
    writePid(untilAsked);
    requests.Receive();
    std::ofstream(untilAsked + ".asked", std::ios::binary) << "asked\n";
    return 0;
  }
  if (!pidFile.empty()) {
    writePid(pidFile);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int run = 0;
  if (!countFile.empty()) {
    std::ifstream in(countFile);
    in >> run;
    in.close();
    std::ofstream out(countFile, std::ios::trunc);
    out << run + 1;
  }
  std::vector<int> plan;
  std::size_t at = 0;
  while (at <= codes.size()) {
    std::size_t comma = codes.find(',', at);
    plan.push_back(std::atoi(codes.substr(at, comma - at).c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return plan[std::min<std::size_t>(static_cast<std::size_t>(run), plan.size() - 1)];
}
