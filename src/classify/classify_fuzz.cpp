// libFuzzer target: any scanned line is classified without a crash, and what
// Classify answers holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "classify/classify.h"
#include "serialcode/serialcode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  classify::Scan s = classify::Classify(line);
  switch (s.kind) {
    case classify::Kind::Serial:
      if (!serialcode::Validate(s.serial) || s.serial != serialcode::Normalize(line)) std::abort();
      break;
    case classify::Kind::Fill:
      if (!s.fill || s.fill->RxNumber.empty() || s.fill->NDC.empty()) std::abort();
      break;
    case classify::Kind::Unknown:
      if (s.fill || !s.serial.empty()) std::abort();
      break;
  }
  return 0;
}
