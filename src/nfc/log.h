// The chip layer's log hook: every diagnostic line of this namespace goes
// through it. Until the program installs its own, lines go to the process
// logger under the tag "nfc".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nfc {

using LogHook = std::function<void(const std::string& message)>;

// Replaces the hook; an empty hook restores the default. Install it at start,
// before any Tag is used.
void SetLogf(LogHook hook);

void LogMessage(const std::string& message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogMessage(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nfc
