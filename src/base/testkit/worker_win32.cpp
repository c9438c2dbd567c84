/*
 * Runs a worker through CreateProcessW with a pipe as its standard input. Start builds one quoted
 * command line and keeps the process handle and the pipe's write end in the Handle, which Send,
 * CloseInput, Kill and Wait then work on. The process handle stays open until the destructor, so
 * Kill and Wait can use it even after the worker has ended.
 */
#include <windows.h>

#include <filesystem>
#include <iterator>

#include "base/path.h"
#include "base/testkit/worker.h"
#include "base/wide_win32.h"

namespace base::testing {
namespace {

// One argument as the C runtime's command-line splitting reads it back.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows how to write them, as they are
  // special only before a quote.
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Doubled for the backslashes themselves, plus one to escape the quote: one backslash before
      // a quote becomes three.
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

// A worker's exit code when the test killed it.
constexpr UINT kKilled = 0xDEAD;

}  // namespace

struct Worker::Handle {
  HANDLE process = nullptr;
  HANDLE input = nullptr;  // write end of its standard input
  DWORD code = 0;
  bool reaped = false;
  bool killed = false;
};

Worker::Worker(std::unique_ptr<Handle> h) : h_(std::move(h)) {}

Worker::~Worker() {
  // Killed before the wait, since the input is still open and a worker reading it might never end.
  if (!h_->reaped) {
    Kill();
    Wait();
  }
  CloseInput();
  if (h_->process != nullptr) CloseHandle(h_->process);
}

std::unique_ptr<Worker> Worker::Start(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return nullptr;
  // Both ends were created inheritable. If the worker inherited the write end too, it would hold
  // its own input open and never read to the end of it.
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = Quoted(Widen(program));
  for (const auto& a : args) line += L" " + Quoted(Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = read_end;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the buffer of line, not a constant
  // string. Handle inheritance must be on for the worker to receive the standard handles.
  BOOL ok = CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The worker has its own copy. Keeping this one open would let writes go on filling the pipe
  // after the worker has gone.
  CloseHandle(read_end);
  if (!ok) {
    CloseHandle(write_end);
    return nullptr;
  }
  CloseHandle(pi.hThread);
  auto h = std::make_unique<Handle>();
  h->process = pi.hProcess;
  h->input = write_end;
  return std::unique_ptr<Worker>(new Worker(std::move(h)));
}

bool Worker::Send(std::string_view bytes) {
  while (h_->input != nullptr && !bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h_->input, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return false;
    bytes.remove_prefix(n);
  }
  // Reached with everything written or with no input open; empty bytes thus only tell whether the
  // input is still open here.
  return h_->input != nullptr;
}

void Worker::CloseInput() {
  if (h_->input != nullptr) CloseHandle(h_->input);
  h_->input = nullptr;
}

void Worker::Kill() {
  if (h_->reaped) return;
  h_->killed = true;
  TerminateProcess(h_->process, kKilled);
}

int Worker::Wait() {
  if (!h_->reaped) {
    WaitForSingleObject(h_->process, INFINITE);
    GetExitCodeProcess(h_->process, &h_->code);
    h_->reaped = true;
  }
  // Both conditions count: a worker that ended by itself just before Kill keeps its own exit code,
  // and that code is returned although killed is set.
  return h_->killed && h_->code == kKilled ? -1 : static_cast<int>(h_->code);
}

std::string ProgramBeside(std::string_view name) {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  std::filesystem::path self(std::wstring(buf, n));
  // Adds the .exe that callers leave out, and joins in wide form so that folder names outside the
  // ANSI code page survive.
  return PathToUTF8(self.parent_path() / (Widen(name) + L".exe"));
}

}  // namespace base::testing
