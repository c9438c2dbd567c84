#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/ascii.h"
#include "base/wide_win32.h"
#include "platform/running.h"
#include "platform/shutdown.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kAskEvery = 250ms;

bool isStationProgram(const wchar_t* exe) {
  std::string name = base::Narrow(exe);
  return base::EqualFoldASCII(name, "pellion-station.exe") || base::EqualFoldASCII(name, "pellion-station-console.exe");
}

// A process handle that can be waited on; closed with the copy.
struct CopyHandle {
  HANDLE process = nullptr;
  RunningCopy copy;
  CopyHandle() = default;
  CopyHandle(const CopyHandle&) = delete;
  CopyHandle& operator=(const CopyHandle&) = delete;
  ~CopyHandle() {
    if (process) CloseHandle(process);
  }
};

std::string imagePath(HANDLE process, const wchar_t* fallback) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (QueryFullProcessImageNameW(process, 0, buf, &n)) return base::Narrow(std::wstring_view(buf, n));
  return base::Narrow(fallback);
}

// Adds the station copies running now that are not known yet.
void findCopies(std::map<DWORD, CopyHandle>& known) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId() || known.contains(e.th32ProcessID) || !isStationProgram(e.szExeFile))
      continue;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (h == nullptr) continue;  // another user's, or gone already
    CopyHandle& c = known[e.th32ProcessID];
    c.process = h;
    c.copy = RunningCopy{e.th32ProcessID, imagePath(h, e.szExeFile)};
  }
  CloseHandle(snap);
}

// Sets the copy's stop-request event when its run has made it.
void askToStop(DWORD pid) {
  std::wstring name = base::Widen(stopRequestEventName(pid));
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (ev == nullptr) return;
  SetEvent(ev);
  CloseHandle(ev);
}

}  // namespace

std::vector<RunningCopy> stopRunningCopies(base::Duration wait) {
  std::map<DWORD, CopyHandle> known;
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A supervisor may start its station again before it hears the request
    // itself: every round looks for new copies too.
    findCopies(known);
    for (auto it = known.begin(); it != known.end();) {
      if (WaitForSingleObject(it->second.process, 0) == WAIT_OBJECT_0) {
        it = known.erase(it);
      } else {
        askToStop(it->first);
        ++it;
      }
    }
    if (known.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kAskEvery);
  }
  std::vector<RunningCopy> left;
  for (const auto& [pid, c] : known) left.push_back(c.copy);
  return left;
}

}  // namespace agent
