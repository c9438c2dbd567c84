// The mock's log lines: standard error, each after the local date and time
// ("2006/01/02 15:04:05 ").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mock {

void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace mock
