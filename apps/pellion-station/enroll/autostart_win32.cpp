/*
 * Builds the Windows logon starter from a process runner and the full path of schtasks.exe.
 */
#include <windows.h>

#include "base/wide_win32.h"
#include "enroll/logonstart.h"

namespace agent {

std::string systemSchtasksPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // Zero means the call failed, a larger n that dir was too small and holds no path.
  std::string system = (n > 0 && n < MAX_PATH) ? base::Narrow(std::wstring_view(dir, n)) : "C:\\Windows\\System32";
  return system + "\\schtasks.exe";
}

std::unique_ptr<LogonStart> platformLogonStart() {
  return std::make_unique<SchtasksLogonStart>(NewProcessRunner(), systemSchtasksPath());
}

}  // namespace agent
