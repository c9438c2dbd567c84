// Byte strings as the log lines and messages print them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nfc {

// Upper-case hex without separators ("04A2241A").
std::string Hex(std::span<const std::uint8_t> b);
// Upper-case hex bytes separated by single blanks ("04 A2 24 1A").
std::string SpacedHex(std::span<const std::uint8_t> b);

}  // namespace nfc
