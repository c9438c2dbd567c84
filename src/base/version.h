// The agent version, sent to the cloud service and shown to people.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kAgentVersion = "0.10.1";

}  // namespace base
