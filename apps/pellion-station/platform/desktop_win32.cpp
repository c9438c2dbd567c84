// Windows: Chrome as an app window, message boxes and the thread execution
// state that keeps the PC awake.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <future>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/platform.h"
#include "base/tasks.h"
#include "base/wide_win32.h"
#include "platform/desktop.h"

namespace agent {
namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// Starts the program without waiting for it. CREATE_NO_WINDOW keeps a
// console program's console from appearing and leaves a GUI program's own
// windows as they are.
bool startDetached(const wchar_t* program, const std::wstring& commandLine) {
  std::wstring cmd = commandLine;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(base::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool startChrome(const std::string& chrome, const std::vector<std::string>& args) {
  std::wstring program = base::Widen(chrome);
  std::wstring cmd = quoteArg(program);
  for (const auto& a : args) cmd += L" " + quoteArg(base::Widen(a));
  return startDetached(program.c_str(), cmd);
}

}  // namespace

std::string findChrome() {
  for (const auto& c : chromeCandidates([](const std::string& n) { return base::Getenv(n); })) {
    if (isFile(c)) return c;
  }
  wchar_t found[MAX_PATH];
  DWORD n = SearchPathW(nullptr, L"chrome.exe", nullptr, MAX_PATH, found, nullptr);
  if (n > 0 && n < MAX_PATH) return base::Narrow(std::wstring(found, n));
  return "";
}

void openStationWindow(const std::string& url) {
  std::string chrome = findChrome();
  if (!chrome.empty() && startChrome(chrome, {"--app=" + url, "--window-size=1280,800"})) return;
  openBrowser(url);
}

void openBrowser(const std::string& url) {
  std::string chrome = findChrome();
  if (!chrome.empty() && startChrome(chrome, {url})) return;
  // The shell hands the address to the default browser directly: no command
  // interpreter reads it, so no character in it can act as a command.
  std::wstring wide = base::Widen(url);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void showAlert(const std::string& title, const std::string& text) {
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return;
  std::wstring t = base::Widen(title);
  std::wstring m = base::Widen(reflowForWindow(text));
  MessageBeep(MB_ICONHAND);
  MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONERROR | MB_SYSTEMMODAL | MB_SETFOREGROUND | MB_TOPMOST);
}

namespace {

// Owns the keep-awake thread: the last owner's release (or the stop
// function) ends it and waits for it.
class AwakeThread {
 public:
  AwakeThread() {
    std::promise<void> set;
    auto setDone = set.get_future();
    // set outlives its use: the constructor waits for it below.
    task_.Go([&set](const base::Context& stopped) {
      if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {
        base::Logf("start",
                   "keep-awake on: this PC will not sleep while the station is running (the screen may still blank)");
      } else {
        base::Logf("start", "keep-awake not available on this PC ({}) — set the power plan to never sleep instead",
                   base::WinErrorText(GetLastError()));
      }
      set.set_value();
      stopped.Wait();
      SetThreadExecutionState(ES_CONTINUOUS);
    });
    setDone.wait();
  }
  ~AwakeThread() { stop(); }
  void stop() {
    std::call_once(once_, [&] {
      task_.Stop();
      task_.Join();
    });
  }

 private:
  std::once_flag once_;
  base::TaskGroup task_;
};

}  // namespace

std::function<void()> startKeepAwake() {
  auto k = std::make_shared<AwakeThread>();
  return [k] { k->stop(); };
}

}  // namespace agent
