// Looks at a running station's tray menu from outside, as a person clicking
// the icon would see it; used by the desktop tests.
//   tray_probe menu   opens the menu the way a right click on the icon does
//                     and prints where it is on the screen; the menu stays
//                     open:
//                       menu <left> <top> <right> <bottom>
//                       open
//   tray_probe gone   exits 0 once no tray window is left, 1 after 60 s
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/wide_win32.h"

namespace {

using namespace std::chrono_literals;

constexpr UINT kIconMessage = WM_APP + 10;  // the tray window's icon notification

HWND TrayWindow() { return FindWindowW(nullptr, L"Corvane tray"); }

HWND openMenuWindow() {
  HWND w = FindWindowW(L"#32768", nullptr);
  return w != nullptr && IsWindowVisible(w) ? w : nullptr;
}

template <typename F>
bool waitFor(F&& ok, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int menu() {
  HWND tray = nullptr;
  if (!waitFor([&] { return (tray = TrayWindow()) != nullptr; }, 60s)) {
    std::puts("no tray window");
    return 1;
  }
  PostMessageW(tray, kIconMessage, 1, WM_RBUTTONUP);
  HWND w = nullptr;
  if (!waitFor([&] { return (w = openMenuWindow()) != nullptr; }, 60s)) {
    std::puts("no menu");
    return 1;
  }
  RECT r{};
  GetWindowRect(w, &r);
  std::printf("menu %ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
  std::puts("open");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "menu") return menu();
  if (cmd == "gone") return waitFor([] { return TrayWindow() == nullptr; }, 60s) ? 0 : 1;
  std::fputs("usage: tray_probe menu|gone\n", stderr);
  return 2;
}
