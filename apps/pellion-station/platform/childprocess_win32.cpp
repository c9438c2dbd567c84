#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/wide_win32.h"
#include "platform/childprocess.h"
#include "platform/shutdown.h"

namespace agent {
namespace {

base::Error startError(const std::string& program, DWORD err) {
  return base::Error::Format("start {}: {}", program, base::WinErrorText(err));
}

// An inheritable copy of one of this process's standard handles, for the
// child's start-up record; closed again once the child has it.
struct InheritedHandle {
  HANDLE h = nullptr;
  explicit InheritedHandle(DWORD which) {
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &h, 0, TRUE, DUPLICATE_SAME_ACCESS))
      h = nullptr;
  }
  ~InheritedHandle() {
    if (h != nullptr) CloseHandle(h);
  }
  InheritedHandle(const InheritedHandle&) = delete;
  InheritedHandle& operator=(const InheritedHandle&) = delete;
};

// The start-up record's list of the handles a child inherits: only these,
// never every inheritable handle of this process (such as the station's
// listening socket). Each handle must be inheritable.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) {
    for (HANDLE h : handles) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE && std::find(handles_.begin(), handles_.end(), h) == handles_.end())
        handles_.push_back(h);
    }
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  // Whether the list could not be made although there are handles to pass.
  bool Failed() const { return !handles_.empty() && list_ == nullptr; }
  // CreateProcessW's bInheritHandles: only when there is a list.
  BOOL Inherit() const { return list_ != nullptr; }
  void Into(STARTUPINFOEXW& si) const { si.lpAttributeList = list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WinChild final : public ChildProcess {
 public:
  // stop: the child's stop-request event, or null when none could be made.
  WinChild(HANDLE process, HANDLE stop) : process_(process), stop_(stop) {}
  ~WinChild() override {
    if (!waited_) TerminateProcess(process_, 1);
    CloseHandle(process_);
    if (stop_ != nullptr) CloseHandle(stop_);
  }
  int Wait() override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return 1;
    waited_ = true;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<int>(code);
  }
  // Asks as the station's own stop requests do: its SignalNotifier waits on
  // the event. The handle stays open until this object goes, so it never
  // names another process.
  void Terminate() override {
    if (stop_ == nullptr || !SetEvent(stop_)) TerminateProcess(process_, 1);
  }
  void Kill() override { TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
  HANDLE stop_;
  std::atomic<bool> waited_{false};
};

class WinRunner final : public ProcessRunner {
 public:
  explicit WinRunner(std::chrono::milliseconds limit) : limit_(limit) {}
  base::Expected<CapturedRun> Run(const std::string& program, const std::vector<std::string>& args) override {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return base::Fail(startError(program, GetLastError()));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
    si.StartupInfo.hStdOutput = writeEnd;
    si.StartupInfo.hStdError = writeEnd;
    InheritOnly inherit({si.StartupInfo.hStdInput, writeEnd});
    inherit.Into(si);
    std::wstring line = base::Widen(windowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    BOOL ok = !inherit.Failed() &&
              CreateProcessW(base::Widen(program).c_str(), line.data(), nullptr, nullptr, inherit.Inherit(),
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD err = inherit.Failed() ? ERROR_INVALID_PARAMETER : GetLastError();
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
      CloseHandle(readEnd);
      return base::Fail(startError(program, err));
    }
    CloseHandle(pi.hThread);
    // The pipe is polled rather than read until its end: a program that
    // hangs must be ended at the deadline, and a helper it started may keep
    // the pipe open after it has gone.
    std::string raw;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    bool timedOut = false;
    for (;;) {
      // Whether it had ended is taken before the pipe is looked at: once it
      // has, all it wrote is in the pipe, and an empty pipe means done.
      const bool ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
      DWORD avail = 0;
      if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr)) break;  // every writer has gone
      if (avail > 0) {
        DWORD n = 0;
        if (!ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
        raw.append(buf, n);
        continue;
      }
      if (ended) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        TerminateProcess(pi.hProcess, 1);
        break;
      }
      Sleep(10);
    }
    CloseHandle(readEnd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (timedOut) return base::Fail(runTimedOut(program, limit_));
    CapturedRun run;
    run.exit_code = static_cast<int>(code);
    // Console programs write in the OEM code page.
    if (!raw.empty()) {
      int wn = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
      std::wstring wide(static_cast<std::size_t>(wn), L'\0');
      MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), wide.data(), wn);
      run.output = base::Narrow(wide);
    }
    return run;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

base::Expected<std::unique_ptr<ChildProcess>> StartChild(const std::string& program,
                                                         const std::vector<std::string>& args) {
  InheritedHandle in(STD_INPUT_HANDLE), out(STD_OUTPUT_HANDLE), err(STD_ERROR_HANDLE);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = err.h;
  InheritOnly inherit({in.h, out.h, err.h});
  if (inherit.Failed()) return base::Fail(startError(program, ERROR_INVALID_PARAMETER));
  inherit.Into(si);
  std::wstring line = base::Widen(windowsCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  // Started suspended, so its stop-request event exists before it can look
  // for it.
  if (!CreateProcessW(base::Widen(program).c_str(), line.data(), nullptr, nullptr, inherit.Inherit(),
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return base::Fail(startError(program, GetLastError()));
  }
  HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, base::Widen(stopRequestEventName(pi.dwProcessId)).c_str());
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(std::make_unique<WinChild>(pi.hProcess, stop));
}

std::shared_ptr<ProcessRunner> NewProcessRunner(std::chrono::milliseconds limit) {
  return std::make_shared<WinRunner>(limit);
}

}  // namespace agent
