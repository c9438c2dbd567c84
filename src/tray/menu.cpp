/*
 * Holds the tray menu's items, runs the actions behind its clicks, and carries a quit request to
 * the running menu. The state sits behind a shared pointer, with its mutex guarding the items and
 * the two quit flags. Click updates them under that lock and hands the configured callbacks to a
 * task group. Quit goes to the registered menu, or is remembered until setRunning registers one.
 */
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/tasks.h"
#include "tray/running.h"
#include "tray/tray.h"

namespace tray {

struct Menu::State {
  Config config;
  std::function<void()> quit_loop;
  mutable std::mutex mu;
  std::vector<Item> items;
  bool quit_clicked = false;
  bool loop_quit = false;
  // The clicks' actions. Last, so it goes first: the tasks use the fields
  // above. Joined by the tray's Run before it returns (EndTasks), or, for a
  // menu without a tray, when the last handle goes.
  base::TaskGroup tasks;

  void spawn(std::function<void()> fn) {
    // The context is dropped here, so a callback cannot see a stop request through it.
    tasks.Go([fn = std::move(fn)](const base::Context&) { fn(); });
  }

  void setChecked(bool on) {
    std::lock_guard lock(mu);
    items[kShowCard].checked = on;
  }

  void quitLoopOnce() {
    {
      std::lock_guard lock(mu);
      // A Quit click and the free Quit can both arrive here; the flag lets quit_loop run once at
      // most.
      if (loop_quit) return;
      loop_quit = true;
    }
    // Called after mu is released, so quit_loop may use the menu's own methods without deadlocking
    // on mu.
    if (quit_loop) quit_loop();
  }
};

Menu::Menu(Config c, std::function<void()> quitLoop) : st_(std::make_shared<State>()) {
  st_->config = std::move(c);
  st_->quit_loop = std::move(quitLoop);
  // The order must match the index constants such as kShowCard and kLinkedToday, which the setters
  // and Click use to pick a row.
  st_->items = {
      {"Open Station", "Open the full station screen in your browser", Kind::Item, true, false},
      {"Show corner card", "Show the small card in the corner of the screen", Kind::Checkbox, true,
       st_->config.CardVisible},
      {"", "", Kind::Separator, false, false},
      {"Linked today: 0", "Vials linked at this station today", Kind::Item, false, false},
      {"Scanner: starting up", "Where scans are coming from", Kind::Item, false, false},
      {"", "", Kind::Separator, false, false},
      {"Quit Corvane", "Stop the Corvane agent", Kind::Item, true, false},
  };
}

void Menu::SetLinkedToday(std::int64_t n) {
  std::lock_guard lock(st_->mu);
  st_->items[kLinkedToday].title = fmt::format("Linked today: {}", n);
}

void Menu::SetScanner(const std::string& text) {
  std::lock_guard lock(st_->mu);
  st_->items[kScanner].title = "Scanner: " + text;
}

void Menu::SetCardVisible(bool on) { st_->setChecked(on); }

std::string Menu::Tooltip() const { return st_->config.Tooltip.empty() ? "Corvane Station" : st_->config.Tooltip; }

std::vector<Item> Menu::Items() const {
  std::lock_guard lock(st_->mu);
  return st_->items;
}

void Menu::Click(int index) {
  State* st = st_.get();
  switch (index) {
    case kOpenStation:
      if (st->config.OnOpenStation) st->spawn(st->config.OnOpenStation);
      return;
    case kShowCard: {
      bool on;
      {
        std::lock_guard lock(st->mu);
        // The lock ends with this block because setChecked takes the same mutex, which one thread
        // cannot lock twice.
        on = !st->items[kShowCard].checked;
      }
      st->setChecked(on);
      if (st->config.OnToggleCard) st->spawn([f = st->config.OnToggleCard, on] { f(on); });
      return;
    }
    case kQuit: {
      {
        std::lock_guard lock(st->mu);
        // Later clicks stop here, so OnQuit is started once at most.
        if (st->quit_clicked) return;
        st->quit_clicked = true;
      }
      // The task is joined by the state's end, so the state outlives it.
      st->spawn([st] {
        // OnQuit returns before the loop is told to quit.
        if (st->config.OnQuit) st->config.OnQuit();
        st->quitLoopOnce();
      });
      return;
    }
    default:
      return;
  }
}

void Menu::QuitLoop() { st_->quitLoopOnce(); }

void Menu::EndTasks() {
  st_->tasks.Stop();
  st_->tasks.Join();
}

}  // namespace tray

namespace tray {
namespace {

// Guards both running and quitBeforeRun, so a Quit racing with setRunning either finds the menu or
// leaves the flag for it.
std::mutex runningMu;
std::optional<Menu> running;
bool quitBeforeRun = false;

}  // namespace

void setRunning(const Menu* menu) {
  std::lock_guard lock(runningMu);
  if (menu == nullptr) {
    running.reset();
    return;
  }
  running = *menu;
  // A Quit that came before this tray ends it, and only it.
  if (std::exchange(quitBeforeRun, false)) running->QuitLoop();
}

void Quit() {
  std::lock_guard lock(runningMu);
  if (!running) {
    // A flag, not a count: several early calls end just one menu. After setRunning(nullptr), a
    // Quit lands here too and applies to the next menu.
    quitBeforeRun = true;
    return;
  }
  running->QuitLoop();
}

}  // namespace tray
