#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "base/platform.h"
#include "base/wide_win32.h"
#include "platform/childprocess.h"
#include "platform/console.h"

namespace agent {
namespace {

constexpr std::wstring_view kConsoleBuild = L"pellion-station-console.exe";

bool missing(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

// Points a missing standard handle at the console. (The C library's streams
// of a program of the Windows subsystem cannot be pointed anywhere after it
// has started: what they write is lost. Only what reads or writes the
// handles reaches the window.)
void connect(DWORD which, const wchar_t* device) {
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) SetStdHandle(which, h);
}

}  // namespace

// Either one given means a script or a test started the program with what
// it wants it to use.
bool hasStandardStreams() { return !missing(STD_INPUT_HANDLE) || !missing(STD_OUTPUT_HANDLE); }

ConsoleWindow::ConsoleWindow(const std::string& title, bool hold) : hold_(hold) {
  bool noIn = missing(STD_INPUT_HANDLE), noOut = missing(STD_OUTPUT_HANDLE);
  // Redirected streams are used as they are: a script or a test that gives
  // one of them gets no window.
  if (noIn && noOut) {
    // A console that is there already without standard handles (one made
    // for the process by whoever started it) is left for a new one.
    if (GetConsoleWindow() != nullptr) FreeConsole();
    if (AllocConsole()) {
      made_ = true;
      if (missing(STD_INPUT_HANDLE)) connect(STD_INPUT_HANDLE, L"CONIN$");
      if (missing(STD_OUTPUT_HANDLE)) connect(STD_OUTPUT_HANDLE, L"CONOUT$");
      if (missing(STD_ERROR_HANDLE)) connect(STD_ERROR_HANDLE, L"CONOUT$");
    }
  }
  // A window of this process's own: made here, or made for it by Windows
  // when it started (nobody else on it). Decided now, while nothing else
  // has come to visit it. Only such a window is renamed, never the cmd
  // window the command was typed into.
  DWORD ids[2];
  own_ = made_ || GetConsoleProcessList(ids, 2) == 1;
  if (own_) SetConsoleTitleW(base::Widen(title).c_str());
}

void ConsoleWindow::say(std::string_view text) const {
  if (!made_) return;
  std::wstring wide = base::Widen(text);
  DWORD written = 0;
  WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

ConsoleWindow::~ConsoleWindow() {
  if (!hold_ || !own_) return;  // cmd or a batch file keeps the window
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return;  // the input is a pipe or a file, not the window's keyboard
  std::fflush(stdout);
  std::fflush(stderr);
  // Keys pressed or scanned before this point do not close the window.
  FlushConsoleInputBuffer(in);
  DWORD written = 0;
  constexpr std::wstring_view kAsk = L"\r\nPress Enter to close this window.";
  WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), kAsk.data(), static_cast<DWORD>(kAsk.size()), &written, nullptr);
  SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t buf[64];
  DWORD got = 0;
  ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr);
}

base::Expected<int> runInConsoleBuild(const std::vector<std::string>& args) {
  auto self = base::ExecutablePath();
  if (!self) return base::Fail(self.error());
  std::filesystem::path exe = std::filesystem::path(base::Widen(*self)).parent_path() / kConsoleBuild;
  std::string program = base::Narrow(exe.wstring());
  std::wstring line = base::Widen(windowsCommandLine(program, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A console of its own, which Windows connects to its standard streams.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                      &pi)) {
    return base::Failf("could not start {}: {}", program, base::WinErrorText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace agent
