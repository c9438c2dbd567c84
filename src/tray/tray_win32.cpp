// The tray icon over Shell_NotifyIcon: a hidden window receives the icon's
// notifications and shows the menu, built afresh from Menu at each opening.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <chrono>
#include <cwchar>
#include <thread>

#include <fmt/format.h>

#include "base/wide_win32.h"
#include "tray/running.h"
#include "tray/tray.h"

namespace tray {
namespace {

constexpr UINT kIconMessage = WM_APP + 10;
constexpr UINT kQuitMessage = WM_APP + 11;
constexpr UINT kIconId = 1;
constexpr int kIconResource = 1;  // the built-in icon file (tray.rc)

// What the window procedure needs, reached through the window's user data. It lives on Run's
// stack, and menu stays null until Run has created the window.
struct TrayWindow {
  Menu* menu = nullptr;
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  bool own_icon = false;
  UINT taskbar_created = 0;
  std::wstring tooltip;

  // Called at startup and again when the shell restarts. The window and kIconId together identify
  // the icon, so removeIcon must pass the same pair.
  void addIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon;
    // Copies at most one character less than the buffer holds; the zeroed struct supplies the
    // terminator when a long tooltip is cut.
    wcsncpy(nid.szTip, tooltip.c_str(), std::size(nid.szTip) - 1);
    Shell_NotifyIconW(NIM_ADD, &nid);
  }
  void removeIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void showMenu() {
    HMENU popup = CreatePopupMenu();
    if (popup == nullptr) return;
    auto items = menu->Items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      if (it.kind == Kind::Separator) {
        AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING;
      if (!it.enabled) flags |= MF_GRAYED;
      if (it.kind == Kind::Checkbox && it.checked) flags |= MF_CHECKED;
      // Command ids are positions plus one, because TrackPopupMenu returns 0 when nothing is
      // chosen. Separators count too: Quit at position 6 gets id 7, which comes back below as
      // Click(6).
      AppendMenuW(popup, flags, i + 1, base::Widen(it.title).c_str());
    }
    POINT pt;
    GetCursorPos(&pt);
    // The menu closes when it loses the focus only if its owner is in front.
    SetForegroundWindow(hwnd);
    UINT cmd = TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr);
    // The usual companion of SetForegroundWindow for tray menus: without a message after the menu,
    // the next opening may close at once.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(popup);
    if (cmd > 0) menu->Click(static_cast<int>(cmd) - 1);
  }
};

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The first chance to store the TrayWindow given to CreateWindowExW; messages arriving before it
  // find null and take the default handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* tw = reinterpret_cast<TrayWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tw == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == kIconMessage) {
    UINT event = LOWORD(lp);
    if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) tw->showMenu();
    return 0;
  }
  // WM_CLOSE is answered without the default handling, which would destroy the window while Run
  // still needs it to remove the icon.
  if (msg == kQuitMessage || msg == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  // The zero check matters because WM_NULL is 0 and showMenu posts it: an unregistered message
  // would otherwise match.
  if (tw->taskbar_created != 0 && msg == tw->taskbar_created) {
    tw->addIcon();  // the shell restarted
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

base::Status Run(Config c, std::function<void(Menu&)> onReady) {
  TrayWindow tw;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::wstring cls = base::Widen(fmt::format("PellionTray_{}", ns.count()));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.lpszClassName = cls.c_str();
  if (RegisterClassExW(&wc) == 0) {
    return base::Failf("tray: RegisterClassEx: {}", base::WinErrorText(GetLastError()));
  }
  // A top-level window that is never shown, not a message-only one, since the TaskbarCreated
  // broadcast reaches only top-level windows.
  tw.hwnd =
      CreateWindowExW(0, cls.c_str(), L"Corvane tray", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, &tw);
  if (tw.hwnd == nullptr) {
    // The error text is taken before UnregisterClassW, which may overwrite the last error.
    auto err = base::Failf("tray: CreateWindowEx: {}", base::WinErrorText(GetLastError()));
    UnregisterClassW(cls.c_str(), instance);
    return err;
  }
  HWND hwnd = tw.hwnd;
  // Posts to the window because PostQuitMessage only affects the calling thread's queue, and this
  // may run on another thread.
  Menu menu(std::move(c), [hwnd] { PostMessageW(hwnd, kQuitMessage, 0, 0); });
  tw.menu = &menu;
  tw.tooltip = base::Widen(menu.Tooltip());
  tw.icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  // Only the icon loaded here is destroyed at the end; the stock one is shared with the system.
  tw.own_icon = tw.icon != nullptr;
  if (tw.icon == nullptr) tw.icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  tw.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  tw.addIcon();

  std::jthread ready;
  if (onReady) ready = std::jthread([&] { onReady(menu); });
  setRunning(&menu);
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error, and both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The order matters from here: Quit loses sight of the menu first, then onReady is joined
  // because it may still click, then the actions end. The window goes after them, as quitLoop
  // posts to it, and its class can be unregistered only once it is gone.
  setRunning(nullptr);
  tw.removeIcon();
  if (ready.joinable()) ready.join();
  menu.EndTasks();
  DestroyWindow(hwnd);
  UnregisterClassW(cls.c_str(), instance);
  if (tw.own_icon) DestroyIcon(tw.icon);
  return {};
}

}  // namespace tray
