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

const base::Context& quitContext() {
  static const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  return ctx;
}

void openStation() {
  station::Server s = stationUI();
  if (s) openStationWindow("http://" + s.Addr() + "/");
}

}  // namespace

void requestQuit() { quitContext().Cancel(); }

const base::Context& quitRequest() { return quitContext(); }

std::optional<station::Server> waitForStationUI(base::Duration d, const base::Context& abort) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero() || abort.Done()) return std::nullopt;
    if (waitStationScreenReady(std::min<base::Duration>(left, 100ms))) return stationUI();
  }
}

std::string scannerLine(const station::Scanner& s) {
  if (s.state == "waiting") return s.port.empty() ? "not connected" : s.port + ", not connected";
  if (s.state == "connected") return s.port.empty() ? "connected" : s.port;
  return "keyboard";
}

std::shared_ptr<cardController> attachTray(tray::Menu menu, bool card, const std::string& logPath,
                                           const base::Context& abort) {
  auto server = waitForStationUI(kStationUIWait, abort);
  if (!server) {
    menu.SetScanner("not started");
    return std::make_shared<cardController>(nullptr, false);
  }
  station::Server srv = *server;
  // The card's Dismiss reaches the controller made after the card: the
  // scanner-offline card is put away there; a fill result is answered with
  // the ready state, as the station screen's own Dismiss does.
  struct dismissTarget {
    std::mutex mu;
    std::weak_ptr<cardController> ctl;
  };
  auto target = std::make_shared<dismissTarget>();
  popup::Options opts;
  opts.OnDismiss = [target] {
    std::shared_ptr<cardController> c;
    {
      std::lock_guard lock(target->mu);
      c = target->ctl.lock();
    }
    if (c && c->dismiss()) return;
    uiReady();
  };
  opts.OnOpenStation = [] { openStation(); };
  opts.OnCancel = [srv]() mutable { (void)srv.CancelPending(); };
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

int runWithTray(std::function<int()> work, const trayOptions& o) {
  base::Context workDone = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> status{0};
  // The work, and a watcher that quits the tray once the work has ended.
  // When the tray ends first the watcher is stopped; the work is waited for
  // in any case, however long it takes after the tray has gone.
  base::TaskGroup tasks;
  tasks.Go([&status, workDone, work = std::move(work)](const base::Context&) {
    status = work();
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
  cfg.OnOpenStation = [] { openStation(); };
  cfg.OnToggleCard = [&](bool visible) {
    std::shared_ptr<cardController> c;
    {
      std::lock_guard lock(mu);
      c = ctl;
    }
    if (c) c->setEnabled(visible);
  };
  cfg.OnQuit = [workDone] {
    requestQuit();
    workDone.WaitFor(kQuitGrace);
  };
  auto ran = tray::Run(cfg, [&](tray::Menu m) {
    auto c = attachTray(m, o.card, o.logPath, workDone);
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
