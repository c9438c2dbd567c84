#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "base/path.h"

namespace base {
namespace {

std::mutex fault_mu;
WriteFaultHook& faultHook() {
  static WriteFaultHook hook;
  return hook;
}

constexpr Duration kDefaultLockWait = std::chrono::seconds(10);
// A wait shorter than this (or than half the bound, when that is shorter) is
// the ordinary turn-taking of two holders and goes unsaid.
constexpr Duration kLockWaitWorthSaying = std::chrono::seconds(1);
// Waiters look again at least this often: a holder's turn is short (a read,
// or an append and its flush), and a waiter that looked seldom would find
// the lock taken by others again and again.
constexpr auto kLongestPause = std::chrono::milliseconds(2);
std::atomic<Duration::rep> lock_wait_bound{kDefaultLockWait.count()};

}  // namespace

Duration LockWaitBound() { return Duration(lock_wait_bound.load()); }

ScopedLockWaitBound::ScopedLockWaitBound(Duration bound) { lock_wait_bound = bound.count(); }
ScopedLockWaitBound::~ScopedLockWaitBound() { lock_wait_bound = kDefaultLockWait.count(); }

Status WaitForLock(const std::string& path, const std::function<Expected<LockTry>()>& attempt) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const Duration bound = LockWaitBound();
  const Duration worth_saying = std::min(kLockWaitWorthSaying, bound / 2);
  Duration pause = std::chrono::microseconds(200);
  bool said = false;
  for (;;) {
    auto got = attempt();
    if (!got) return Fail(got.error());
    if (*got == LockTry::Taken) {
      if (said) {
        Logf("file", "{}: got the lock after {}", path,
             FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)));
      }
      return {};
    }
    Duration waited = Clock::now() - start;
    if (waited >= bound) {
      Logf("file", "{}: another program has held its lock for {}; gave up waiting", path, FormatDuration(bound));
      return Fail(ErrLockBusy,
                  fmt::format("{}: locked by another program for more than {}", path, FormatDuration(bound)));
    }
    if (!said && waited >= worth_saying) {
      Logf("file", "{}: waiting for its lock, which another program holds (giving up after {})", path,
           FormatDuration(bound));
      said = true;
    }
    std::this_thread::sleep_for(std::min<Duration>(pause, bound - waited));
    pause = std::min<Duration>(pause * 2, kLongestPause);
  }
}

Expected<std::vector<std::string>> RemoveRewriteLeftovers(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = PathFromUTF8(path);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  // The temporary files of a rewrite are named after the file, then
  // ".tmp-" and what makes the name unique.
  const std::string prefix = PathToUTF8(p.filename()) + ".tmp-";
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return Failf("list {}: {}", PathToUTF8(dir), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!PathToUTF8(entry.filename()).starts_with(prefix)) continue;
    std::error_code rm;
    if (!it->is_regular_file(rm) || !fs::remove(entry, rm)) {
      if (rm) return Failf("remove {}: {}", PathToUTF8(entry), rm.message());
      continue;
    }
    removed.push_back(PathToUTF8(entry));
  }
  if (ec) return Failf("list {}: {}", PathToUTF8(dir), ec.message());
  return removed;
}

ScopedWriteFaults::ScopedWriteFaults(WriteFaultHook hook) {
  std::lock_guard lock(fault_mu);
  faultHook() = std::move(hook);
}

ScopedWriteFaults::~ScopedWriteFaults() {
  std::lock_guard lock(fault_mu);
  faultHook() = nullptr;
}

std::optional<WriteFault> NextWriteFault(std::size_t asked) {
  WriteFaultHook hook;
  {
    std::lock_guard lock(fault_mu);
    hook = faultHook();
  }
  if (!hook) return std::nullopt;
  std::optional<WriteFault> f = hook(asked);
  // A short write that would write everything is no fault at all.
  if (f && f->kind == WriteFault::Kind::Short && f->bytes >= asked) return std::nullopt;
  return f;
}

Status AppendLineSync(const std::string& path, std::string_view line) {
  auto f = LockedLineFile::Open(path);
  if (!f) return Fail(f.error());
  return f->AppendLine(line);
}

}  // namespace base
