// libFuzzer target: any settings file content is decoded or refused with a
// complaint, never a crash, and a decoded file merges without one. The
// complaint never quotes the parser's excerpt of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)agent::SettingsKeysInOrder(text);
  auto config = agent::DecodeFileConfig(text);
  if (!config) {
    if (config.error().message().find("last read") != std::string::npos) __builtin_trap();
    return 0;
  }
  agent::Options opts;
  (void)agent::mergeFileConfig(*config, {}, opts);
  (void)agent::mergeFileConfig(*config, {"expiry", "port", "card"}, opts);
  return 0;
}
