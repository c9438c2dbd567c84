/*
 * Sends each message to the installed hook, or to the process logger while the hook is empty.
 */
#include "nfc/log.h"

#include <mutex>

#include "base/log.h"

namespace nfc {
namespace {

std::mutex hook_mu;
LogHook& Hook() {
  static LogHook hook;
  return hook;
}

}  // namespace

void SetLogf(LogHook hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

void LogMessage(const std::string& message) {
  LogHook hook;
  {
    std::lock_guard lock(hook_mu);
    hook = Hook();
  }
  // The copy runs unlocked, so a hook may itself log.
  if (hook) {
    hook(message);
  } else {
    base::LogTagged("nfc", message);
  }
}

}  // namespace nfc
