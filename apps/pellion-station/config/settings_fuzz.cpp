// libFuzzer target: any settings file content is decoded or refused with a
// complaint, never a crash, and a decoded file merges without one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = agent::DecodeFileConfig(text);
  if (!config) return 0;
  agent::Options opts;
  (void)agent::mergeFileConfig(*config, {}, opts);
  (void)agent::mergeFileConfig(*config, {"expiry", "port", "card"}, opts);
  return 0;
}
