// The tray application around a station screen of its own, driven from
// standard input, for the desktop tests: the real tray icon and menu, the
// real corner card, and a stand-in for the station's work that ends when
// the quit request is raised.
//   tray_demo <ui port> [--no-card-window]
// With --no-card-window the system refuses to make the corner card's window
// (a hook on window creation), as when a desktop runs out of windows.
// Commands, one a line; each is answered with "ok <command>":
//   scanner <state> [port]  a Scanner record on the station server
//   linked                  one more vial linked today
//   menu                    opens the tray menu as a right click on the icon
//                           does and prints its lines and where they are:
//                             item <index> <checked|-> <grayed|-> <title>
//                             rect <index> <left> <top> <right> <bottom>
//   close                   closes the open menu
//   stress                  from now on, eight tasks publish states that
//                           show and hide the card, as fast as they can
// It prints "work ended" when the work has seen the quit request and
// stopped, then "tray ended" when the tray has gone; it exits once its
// standard input has closed after that.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/tasks.h"
#include "base/wide_win32.h"
#include "desktop/traywire.h"
#include "flow/screen.h"

namespace {

using namespace std::chrono_literals;

constexpr UINT kIconMessage = WM_APP + 10;  // the tray window's icon notification

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

HWND openMenuWindow() {
  HWND w = FindWindowW(L"#32768", nullptr);
  return w != nullptr && IsWindowVisible(w) ? w : nullptr;
}

void showMenu() {
  HWND tray = FindWindowW(nullptr, L"Corvane tray");
  if (tray == nullptr) return say("no tray window");
  PostMessageW(tray, kIconMessage, 1, WM_RBUTTONUP);
  HWND w = nullptr;
  for (int i = 0; i < 600 && (w = openMenuWindow()) == nullptr; ++i) std::this_thread::sleep_for(50ms);
  if (w == nullptr) return say("no menu");
  auto m = reinterpret_cast<HMENU>(SendMessageW(w, MN_GETHMENU, 0, 0));
  int n = GetMenuItemCount(m);
  for (int i = 0; i < n; ++i) {
    UINT state = GetMenuState(m, i, MF_BYPOSITION);
    if (state & MF_SEPARATOR) continue;
    wchar_t text[256] = {};
    GetMenuStringW(m, i, text, 255, MF_BYPOSITION);
    say(std::string("item ") + std::to_string(i) + ((state & MF_CHECKED) ? " checked" : " -") +
        ((state & MF_GRAYED) ? " grayed " : " - ") + base::Narrow(text));
  }
  for (int i = 0; i < n; ++i) {
    RECT r{};
    if (GetMenuItemRect(nullptr, m, i, &r)) {
      say("rect " + std::to_string(i) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
          std::to_string(r.right) + " " + std::to_string(r.bottom));
    }
  }
}

void commands(agent::Screen& screen, base::TaskGroup& tasks) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "scanner") {
      // Only the scanner's own states are passed on; any other word is
      // dropped here, where the typed line is read.
      if (auto st = station::ParseScannerState(a)) screen.uiScanner(*st, b, "");
    } else if (cmd == "linked") {
      screen.server().Linked(0);
    } else if (cmd == "menu") {
      showMenu();
    } else if (cmd == "stress") {
      for (int t = 0; t < 8; ++t) {
        tasks.Go([t, &screen](const base::Context& ctx) {
          station::State st;
          st.serial = "TRAY0001";
          const station::FillState states[] = {station::FillState::Bound, station::FillState::Ready,
                                               station::FillState::WriteFailed, station::FillState::HeldOff,
                                               station::FillState::Queued};
          for (int i = t; !ctx.Done(); ++i) {
            st.state = states[i % 5];
            screen.server().Publish(st);
            if (i % 50 == 0)
              screen.uiScanner(i % 100 == 0 ? station::ScannerState::Waiting : station::ScannerState::Connected, "COM4",
                               "");
          }
        });
      }
    } else if (cmd == "close") {
      EndMenu();
      for (int i = 0; i < 600 && openMenuWindow() != nullptr; ++i) std::this_thread::sleep_for(50ms);
    } else {
      say("unknown " + cmd);
      continue;
    }
    say("ok " + cmd);
  }
}

// Refuses the creation of the corner card's window, in this process.
LRESULT CALLBACK refuseCard(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND) {
    const auto* cs = reinterpret_cast<CBT_CREATEWNDW*>(lp)->lpcs;
    if (cs->lpszName != nullptr && !IS_INTRESOURCE(cs->lpszName) && std::wcscmp(cs->lpszName, L"Corvane") == 0) {
      return 1;
    }
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[2]) == "--no-card-window") {
    if (SetWindowsHookExW(WH_CBT, refuseCard, GetModuleHandleW(nullptr), 0) == nullptr) {
      say("no hook");
      return 1;
    }
  }
  agent::StationUIOptions ui;
  ui.port = argc > 1 ? std::atoi(argv[1]) : 8478;
  ui.station = "tray-demo";
  auto server = agent::startStationUI(ui);
  if (!server) {
    say("no station screen: " + server.error().message());
    return 1;
  }
  agent::Screen screen(std::move(*server));
  // The command reader and the stress tasks; stopped once the tray has
  // ended, and waited for: the reader ends when standard input closes.
  base::TaskGroup tasks;
  tasks.Go([&screen, &tasks](const base::Context&) { commands(screen, tasks); });
  int status = agent::runWithTray(
      [&screen](agent::TrayLink& link) {
        link.ScreenUp(screen);
        link.quitRequest().Wait();
        link.ScreenDown();
        say("work ended");
        return 0;
      },
      {true, "tray-demo", ""});
  say("tray ended");
  tasks.Stop();
  tasks.Join();
  return status;
}
