#include "platform/desktop.h"

#include <algorithm>

namespace agent {

std::vector<std::string> chromeCandidates(const EnvLookup& env) {
  std::vector<std::string> out;
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    std::string dir = *v;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    std::string path = dir + "Google\\Chrome\\Application\\chrome.exe";
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

}  // namespace agent
