#include "desktop/traywire.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/tasks.h"
#include "flow/screen.h"
#include "platform/desktop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStationUIWait = 15s;
constexpr base::Duration kQuitGrace = 10s;

void openStation(TrayLink& link) {
  std::string url;
  link.WithScreen([&](Screen& s) { url = "http://" + s.server().Addr() + "/"; });
  if (!url.empty()) openStationWindow(url);
}

}  // namespace

void TrayLink::ScreenUp(Screen& screen) {
  std::lock_guard lock(mu_);
  screen_ = &screen;
  cv_.notify_all();
}

void TrayLink::ScreenDown() {
  std::lock_guard lock(mu_);
  screen_ = nullptr;
}

bool TrayLink::WithScreen(const std::function<void(Screen&)>& fn) {
  std::lock_guard lock(mu_);
  if (screen_ == nullptr) return false;
  fn(*screen_);
  return true;
}

std::optional<station::Server> TrayLink::waitForStationUI(base::Duration d, const base::Context& abort) {
  auto wake = abort.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [&] { return screen_ != nullptr || abort.Done(); }) || screen_ == nullptr) {
    return std::nullopt;
  }
  return screen_->server();
}

std::string scannerLine(const station::Scanner& s) {
  if (s.state == station::ScannerState::Waiting) return s.port.empty() ? "not connected" : s.port + ", not connected";
  if (s.state == station::ScannerState::Connected) return s.port.empty() ? "connected" : s.port;
  return "keyboard";
}

std::shared_ptr<cardController> attachTray(TrayLink& link, tray::Menu menu, bool card, const std::string& logPath,
                                           const base::Context& abort) {
  auto server = link.waitForStationUI(kStationUIWait, abort);
  if (!server) {
    menu.SetScanner("not started");
    return std::make_shared<cardController>(nullptr, false);
  }
  station::Server srv = *server;
  // The card's Dismiss reaches the controller made after the card: the
  // scanner-offline card is put away there; a fill result is answered with
  // the ready state, as the station screen's own Dismiss does.
  struct DismissTarget {
    std::mutex mu;
    std::weak_ptr<cardController> ctl;
  };
  auto target = std::make_shared<DismissTarget>();
  popup::Options opts;
  opts.OnDismiss = [target, &link] {
    std::shared_ptr<cardController> c;
    {
      std::lock_guard lock(target->mu);
      c = target->ctl.lock();
    }
    if (c && c->dismiss()) return;
    link.WithScreen([](Screen& s) { s.uiReady(); });
  };
  opts.OnOpenStation = [&link] { openStation(link); };
  opts.OnCancel = [&link] { link.WithScreen([](Screen& s) { (void)s.server().CancelPending(); }); };
  auto made = popup::New(std::move(opts));
  std::unique_ptr<popup::Card> cardWindow;
  if (made.err) {
    base::Logf("card", "no corner card: {}", made.err->message());
  } else {
    cardWindow = std::move(made.card);
  }
  auto ctl = attachCard(srv, menu, std::move(cardWindow), card);
  {
    std::lock_guard lock(target->mu);
    target->ctl = ctl;
  }
  if (!logPath.empty()) base::Logf("tray", "log file: {}", logPath);
  return ctl;
}

std::shared_ptr<cardController> attachCard(station::Server srv, tray::Menu menu, std::unique_ptr<popup::Card> card,
                                           bool wanted) {
  bool enabled = wanted && card != nullptr;
  auto ctl = std::make_shared<cardController>(std::move(card), enabled);
  // The observer keeps the controller and the menu alive for as long as the
  // server may call it; after the tray has ended the controller is closed
  // (it ignores events) and the menu's lines go nowhere.
  srv.AddObserver([c = ctl, menu](const station::Record& r) mutable {
    c->observe(r);
    if (const auto* sc = std::get_if<station::Scanner>(&r)) {
      menu.SetScanner(scannerLine(*sc));
    } else if (const auto* st = std::get_if<station::Stats>(&r)) {
      menu.SetLinkedToday(st->linked_today);
    }
  });
  menu.SetCardVisible(enabled);
  return ctl;
}

int runWithTray(std::function<int(TrayLink&)> work, const trayOptions& o) {
  base::Context workDone = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> status{0};
  TrayLink link;
  // The work, and a watcher that quits the tray once the work has ended.
  // When the tray ends first the watcher is stopped; the work is waited for
  // in any case, however long it takes after the tray has gone.
  base::TaskGroup tasks;
  tasks.Go([&status, &link, workDone, work = std::move(work)](const base::Context&) {
    status = work(link);
    workDone.Cancel();
  });
  tasks.Go([workDone](const base::Context& trayRuns) {
    base::Context either = base::Context::WithCancel(workDone);
    auto trayEnded = trayRuns.OnDone([either] { either.Cancel(); });
    either.Wait();
    if (!trayRuns.Done()) tray::Quit();
  });

  std::mutex mu;  // guards ctl
  std::shared_ptr<cardController> ctl;

  tray::Config cfg;
  cfg.Tooltip = "Corvane Station: " + o.station;
  cfg.CardVisible = o.card;
  cfg.OnOpenStation = [&link] { openStation(link); };
  cfg.OnToggleCard = [&](bool visible) {
    std::shared_ptr<cardController> c;
    {
      std::lock_guard lock(mu);
      c = ctl;
    }
    if (c) c->setEnabled(visible);
  };
  cfg.OnQuit = [&link, workDone] {
    link.requestQuit();
    workDone.WaitFor(kQuitGrace);
  };
  auto ran = tray::Run(cfg, [&](tray::Menu m) {
    auto c = attachTray(link, m, o.card, o.logPath, workDone);
    std::lock_guard lock(mu);
    ctl = std::move(c);
  });
  if (!ran) {
    // No icon could be made: the station's work goes on without one, to
    // its own end, as it would without a tray.
    base::Logf("tray", "no tray icon: {}", ran.error());
  }
  tasks.Stop();  // the watcher; the work ends with the quit request
  std::shared_ptr<cardController> c;
  {
    std::lock_guard lock(mu);
    c = std::move(ctl);
  }
  if (c) c->close();
  tasks.Join();
  return status.load();
}

}  // namespace agent
