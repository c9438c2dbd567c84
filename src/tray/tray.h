// The notification-area icon and its menu. The menu's state and its click
// handling live in Menu, apart from any icon, so they can be tested without
// one; Run puts them behind the platform's tray icon (on systems without
// one, Run keeps the menu and waits for Quit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tray {

struct Config {
  std::string Tooltip;  // "Corvane Station" when empty
  bool CardVisible = false;
  std::function<void()> OnOpenStation;
  std::function<void(bool)> OnToggleCard;
  std::function<void()> OnQuit;
};

enum class Kind { Item, Checkbox, Separator };

struct Item {
  std::string title;
  std::string tooltip;
  Kind kind = Kind::Item;
  bool enabled = true;
  bool checked = false;
};

// Positions of the items in the menu.
inline constexpr int kOpenStation = 0;
inline constexpr int kShowCard = 1;
inline constexpr int kLinkedToday = 3;
inline constexpr int kScanner = 4;
inline constexpr int kQuit = 6;

// The menu's state. A handle: copies share the same menu, which stays usable
// (its setters harmless) after the tray has ended.
class Menu {
 public:
  // quitLoop ends the tray's loop; it is called at most once.
  Menu(Config c, std::function<void()> quitLoop);

  void SetLinkedToday(std::int64_t n);
  void SetScanner(const std::string& text);
  void SetCardVisible(bool on);

  std::string Tooltip() const;
  std::vector<Item> Items() const;
  // A click on the item at that position: its action runs on a task of its
  // own. Disabled items and separators do nothing.
  void Click(int index);
  // Ends the tray's loop (once).
  void QuitLoop();
  // The tray's end: later clicks do nothing and the actions under way are
  // waited for. Run calls it before it returns, so no action outlives the
  // tray, even when a handle of the menu does; a menu without a tray waits
  // for its actions when its last handle goes. Neither may happen on one of
  // the menu's own tasks: an action must not end the tray it runs for, nor
  // drop the menu's last handle.
  void EndTasks();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Builds the icon and the menu, calls onReady with the menu on a task of its
// own, and blocks in the tray's loop until Quit or "Quit Corvane".
base::Status Run(Config c, std::function<void(Menu&)> onReady);
// Ends the loop of the tray that runs (once per process; nothing when none
// runs yet, the next Run then returns at once).
void Quit();

}  // namespace tray
