// A child program for the supervisor and process tests. Its arguments say
// what it does; any it does not know are ignored (the station's own flags).
//   --echo                 writes each argument followed by \x1e to standard output
//   --record=F             appends its arguments to F, one line per run, \x1f between them
//   --count-file=F --codes=2,2,3
//                          run n (counted in F) exits with the n-th code, the last one after that
//   --pid-file=F           writes its process number to F, then runs until it is ended
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
int ownPid() { return static_cast<int>(GetCurrentProcessId()); }
#else
#include <unistd.h>
int ownPid() { return static_cast<int>(::getpid()); }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string countFile, codes = "0", pidFile;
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
  }
  if (!pidFile.empty()) {
    {
      std::ofstream tmp(pidFile + ".tmp");
      tmp << ownPid() << "\n";
    }
    std::rename((pidFile + ".tmp").c_str(), pidFile.c_str());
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
