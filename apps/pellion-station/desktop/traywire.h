// The tray application: hosts the agent's work beside the tray icon, links
// the tray menu, the corner card and its controller to the station server,
// and turns "Quit Corvane" into the quit request the shutdown watcher waits
// for.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "desktop/cardctl.h"
#include "flow/screen.h"
#include "station/records.h"
#include "station/server.h"
#include "tray/tray.h"

namespace agent {

struct trayOptions {
  bool card = true;     // show the corner card
  std::string station;  // station id
  std::string logPath;  // may be empty
};

// What the tray and the run it hosts share: the run tells it when the
// station screen is up and before the screen stops (a ScreenWatcher), and
// the tray's Quit reaches the run through the quit request. The tray reaches
// the screen only in between.
class TrayLink : public ScreenWatcher {
 public:
  TrayLink() = default;
  TrayLink(const TrayLink&) = delete;
  TrayLink& operator=(const TrayLink&) = delete;

  // ScreenWatcher, called by the run.
  void ScreenUp(Screen& screen) override;
  // Waits for a call into the screen under way (WithScreen).
  void ScreenDown() override;

  // Calls fn with the station screen while it is up; false when it is not.
  bool WithScreen(const std::function<void(Screen&)>& fn);
  // The station server once the station screen is up, waiting at most d;
  // none on time-out or when abort ends first.
  std::optional<station::Server> waitForStationUI(base::Duration d,
                                                  const base::Context& abort = base::Context::Background());

  // Raises the quit request; later calls do nothing.
  void requestQuit() { quit_.Cancel(); }
  // Ends once the quit request is raised; the shutdown watcher waits on it
  // and logs "Quit chosen in the tray, shutting down".
  const base::Context& quitRequest() const { return quit_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Screen* screen_ = nullptr;
  const base::Context quit_ = base::Context::WithCancel(base::Context::Background());
};

// The menu's scanner line after "Scanner: ".
std::string scannerLine(const station::Scanner& s);

// Links menu, corner card and station server; waits up to 15 s (or until
// abort ends) for the run to bring up its station screen. The controller
// has no card when the screen did not come or no card window could be made.
// link must outlive the menu and the card.
std::shared_ptr<cardController> attachTray(TrayLink& link, tray::Menu menu, bool card, const std::string& logPath,
                                           const base::Context& abort = base::Context::Background());

// The part of attachTray after the card is made: the card controller over
// card (null: none) and the observer that feeds it and the menu's lines.
std::shared_ptr<cardController> attachCard(station::Server srv, tray::Menu menu, std::unique_ptr<popup::Card> card,
                                           bool wanted);

// Runs work on a task of its own and the tray on this thread; returns work's
// result once both are done. After Quit the tray stays up to 10 s for the
// work; the work is waited for to its end either way. The work is handed
// the link it tells of its station screen and whose quit request it stops
// on.
int runWithTray(std::function<int(TrayLink&)> work, const trayOptions& o);

}  // namespace agent
