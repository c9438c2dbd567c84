#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "base/wide_win32.h"
#include "startup/entry.h"

namespace agent {

// argv holds the arguments in the ANSI code page; the wide command line has
// them whole (a settings path with any letters in it).
std::vector<std::string> commandLineArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(base::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace agent
