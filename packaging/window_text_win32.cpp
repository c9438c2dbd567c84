// Prints what a top-level window says, for the desktop tests: the window is
// found by its exact title (UTF-8 on the command line), then its title and
// each child control's class and text are printed, one per line, as UTF-8.
// Exit status 1 when no such window is open.
//   window_text <title>
#include <windows.h>

#include <cstdio>
#include <string>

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

std::wstring textOf(HWND w) {
  int n = GetWindowTextLengthW(w);
  std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
  n = GetWindowTextW(w, t.data(), n + 1);
  t.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return t;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

BOOL CALLBACK eachChild(HWND child, LPARAM) {
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, 64);
  say(narrow(cls) + ": " + narrow(textOf(child)));
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: window_text <title>\n", stderr);
    return 2;
  }
  HWND w = FindWindowW(nullptr, widen(argv[1]).c_str());
  if (w == nullptr) return 1;
  say("title: " + narrow(textOf(w)));
  EnumChildWindows(w, eachChild, 0);
  std::fflush(stdout);
  return 0;
}
