#include <mutex>

#include "base/file.h"

namespace base {
namespace {

std::mutex fault_mu;
WriteFaultHook& faultHook() {
  static WriteFaultHook hook;
  return hook;
}

}  // namespace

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
