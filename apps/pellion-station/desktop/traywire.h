// The tray application: hosts the agent's work beside the tray icon, links
// the tray menu, the corner card and its controller to the station server,
// and turns "Quit Corvane" into the quit request the shutdown watcher waits
// for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "desktop/cardctl.h"
#include "station/records.h"
#include "station/server.h"
#include "tray/tray.h"

namespace agent {

struct trayOptions {
  bool card = true;     // show the corner card
  std::string station;  // station id
  std::string logPath;  // may be empty
};

// Raises the process-wide quit request; later calls do nothing.
void requestQuit();
// Ends once the quit request is raised; the shutdown watcher waits on it and
// logs "Quit chosen in the tray, shutting down".
const base::Context& quitRequest();

// The station server once the station screen is up, waiting at most d; none
// (the absent server) on time-out or when abort ends first.
std::optional<station::Server> waitForStationUI(base::Duration d,
                                                const base::Context& abort = base::Context::Background());

// The menu's scanner line after "Scanner: ".
std::string scannerLine(const station::Scanner& s);

// Links menu, corner card and station server; waits up to 15 s (or until
// abort ends) for the station screen. The controller has no card when the
// screen did not come or no card window could be made.
std::shared_ptr<cardController> attachTray(tray::Menu menu, bool card, const std::string& logPath,
                                           const base::Context& abort = base::Context::Background());

// The part of attachTray after the card is made: the card controller over
// card (null: none) and the observer that feeds it and the menu's lines.
std::shared_ptr<cardController> attachCard(station::Server srv, tray::Menu menu, std::unique_ptr<popup::Card> card,
                                           bool wanted);

// Runs work on a task of its own and the tray on this thread; returns work's
// result once both are done. After Quit the tray stays up to 10 s for the
// work; the work is waited for to its end either way.
int runWithTray(std::function<int()> work, const trayOptions& o);

}  // namespace agent
