#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "base/wide_win32.h"
#include "browser.h"

namespace agent {

// The shell hands the address to the default browser directly: no command
// interpreter reads it, so no character in a file name can act as a command.
void openBrowser(const std::string& url) {
  std::wstring wide = base::Widen(url);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace agent
