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

Status Setenv(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str())) {
    return Failf("setenv {}: {}", name, WinErrorText(GetLastError()));
  }
  return {};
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

// The DNS host name as the machine is set up, with its case and full
// length: the NetBIOS name would be upper case and cut at 15 characters, so
// two long names that differ only at the end would read the same.
Expected<std::string> Hostname() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);  // asks for the size, the NUL included
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<wchar_t> buf(n + 1);
    DWORD size = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
      return Narrow(std::wstring_view(buf.data(), size));
    }
    DWORD err = GetLastError();
    if (err != ERROR_MORE_DATA) return Failf("hostname: {}", WinErrorText(err));
    n = size;
  }
  return Failf("hostname: the name kept changing length");
}

}  // namespace base
