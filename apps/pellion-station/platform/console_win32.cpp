#include <windows.h>

#include <cstdio>

#include "base/wide_win32.h"
#include "platform/console.h"

namespace agent {
namespace {

bool missing(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

// Points a standard stream, and the C library's stream over it, at the
// console.
void connect(DWORD which, const wchar_t* device, std::FILE* stream) {
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, h);
  std::FILE* reopened = _wfreopen(device, which == STD_INPUT_HANDLE ? L"r" : L"w", stream);
  if (reopened != nullptr && which != STD_INPUT_HANDLE) setvbuf(reopened, nullptr, _IONBF, 0);
}

}  // namespace

consoleWindow::consoleWindow(const std::string& title, bool hold) : hold_(hold) {
  if (GetConsoleWindow() == nullptr) {
    bool noIn = missing(STD_INPUT_HANDLE), noOut = missing(STD_OUTPUT_HANDLE), noErr = missing(STD_ERROR_HANDLE);
    // Redirected streams are used as they are: a script or a test feeds them.
    if ((noIn || noOut) && AllocConsole()) {
      made_ = true;
      if (noIn) connect(STD_INPUT_HANDLE, L"CONIN$", stdin);
      if (noOut) connect(STD_OUTPUT_HANDLE, L"CONOUT$", stdout);
      if (noErr) connect(STD_ERROR_HANDLE, L"CONOUT$", stderr);
    }
  }
  if (made_ || GetConsoleWindow() != nullptr) {
    DWORD ids[2];
    // Only a window of this process's own is renamed, never the cmd window
    // the command was typed into.
    if (made_ || GetConsoleProcessList(ids, 2) == 1) SetConsoleTitleW(base::Widen(title).c_str());
  }
}

consoleWindow::~consoleWindow() {
  DWORD ids[2];
  if (!hold_ || GetConsoleProcessList(ids, 2) != 1) return;  // cmd or a batch file keeps the window
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return;  // the input is a pipe or a file, not the window's keyboard
  std::fflush(stdout);
  std::fflush(stderr);
  // Keys pressed or scanned before this point do not close the window.
  FlushConsoleInputBuffer(in);
  std::fputs("\nPress Enter to close this window.", stdout);
  std::fflush(stdout);
  SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t buf[64];
  DWORD got = 0;
  ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr);
}

}  // namespace agent
