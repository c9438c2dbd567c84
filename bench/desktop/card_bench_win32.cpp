// From a State record published on the station server to the corner card's
// window showing it: the card controller observes the server, the card
// repaints on its own thread, and the time ends when the card's accent bar
// (read from the window) has the new state's colour. States alternate
// between "bound" (green) and "queued" (amber) so that every one repaints.
//   card_bench [rounds]   needs a display (under wine: an X server)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "desktop/cardctl.h"
#include "popup/popup.h"
#include "station/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

COLORREF colorRef(popup::Rgb rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  station::ServerOptions so;
  so.addr = "127.0.0.1:0";
  auto server = station::New(so);
  if (!server || !server->Start()) {
    std::fputs("no station server\n", stderr);
    return 1;
  }
  auto made = popup::New({});
  if (made.err) {
    std::fprintf(stderr, "no card: %s\n", made.err->message().c_str());
    return 1;
  }
  auto ctl = std::make_shared<agent::cardController>(std::move(made.card), true);
  server->AddObserver([ctl](const station::Record& r) { ctl->observe(r); });

  station::State s;
  s.serial = "TRAY0001";
  const station::FillState states[] = {station::FillState::Bound, station::FillState::Queued};
  const COLORREF colors[] = {colorRef(popup::toneColor("good")), colorRef(popup::toneColor("hold"))};

  HWND card = nullptr;
  std::vector<double> ms;
  for (int i = -10; i < rounds; ++i) {  // the first ten open the window and warm up
    int k = (i + 10) % 2;
    s.state = states[k];
    auto t0 = Clock::now();
    server->Publish(s);
    bool seen = false;
    while (Clock::now() - t0 < 5s) {
      if (card == nullptr) card = FindWindowW(nullptr, L"Corvane");
      if (card != nullptr && IsWindowVisible(card)) {
        RECT rc{};
        GetClientRect(card, &rc);
        HDC dc = GetDC(card);
        COLORREF got = GetPixel(dc, 2, rc.bottom / 2);
        ReleaseDC(card, dc);
        if (got == colors[k]) {
          seen = true;
          break;
        }
      }
      std::this_thread::yield();
    }
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!seen) {
      std::fprintf(stderr, "round %d: the card never showed %s\n", i, std::string(station::Word(states[k])).c_str());
      return 1;
    }
    if (i >= 0) ms.push_back(took);
    std::this_thread::sleep_for(20ms);
  }
  ctl->close();
  (void)server->Close();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("State published to card repainted, %d rounds: median %.2f ms, p99 %.2f ms, max %.2f ms\n", rounds,
              at(0.5), at(0.99), ms.back());
  return 0;
}
