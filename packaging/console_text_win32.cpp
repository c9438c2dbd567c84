// Prints what a console window shows, for the desktop tests: the console is
// found by its exact title (UTF-8 on the command line) among the consoles
// of the running station programs (either build); its screen's lines are
// printed as UTF-8, trailing blanks removed. Exit status 1 when no such
// console is open.
//   console_text <title>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::vector<DWORD> stationProcesses() {
  std::vector<DWORD> pids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, L"pellion-station.exe") == 0 ||
        _wcsicmp(e.szExeFile, L"pellion-station-console.exe") == 0)
      pids.push_back(e.th32ProcessID);
  }
  CloseHandle(snap);
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: console_text <title>\n", stderr);
    return 2;
  }
  const std::wstring want = widen(argv[1]);
  // Whatever this program prints goes to the output it was started with,
  // not to the console it visits.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  for (DWORD pid : stationProcesses()) {
    if (!AttachConsole(pid)) continue;
    wchar_t title[512] = {};
    GetConsoleTitleW(title, 512);
    if (want != title) {
      FreeConsole();
      continue;
    }
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
      FreeConsole();
      continue;
    }
    std::string text;
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD got = 0;
      ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
      std::wstring line(row.data(), got);
      while (!line.empty() && (line.back() == L' ' || line.back() == L'\0')) line.pop_back();
      text += narrow(line) + "\n";
    }
    CloseHandle(screen);
    FreeConsole();
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 0;
  }
  return 1;
}
