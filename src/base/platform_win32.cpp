#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <vector>

#include "base/platform.h"
#include "base/wide_win32.h"

namespace base {

std::optional<std::string> Getenv(const std::string& name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

Expected<std::string> UserConfigDir() {
  auto dir = Getenv("AppData");
  if (!dir || dir->empty()) return Failf("%AppData% is not defined");
  return *dir;
}

Expected<std::string> AppDir() {
  auto dir = UserConfigDir();
  if (!dir) return dir;
  return Narrow((std::filesystem::path(Widen(*dir)) / L"pellion-agent").wstring());
}

Expected<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Failf("executable path: {}", WinErrorText(GetLastError()));
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return Failf("hostname: {}", WinErrorText(GetLastError()));
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace base
