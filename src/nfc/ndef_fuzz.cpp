// Coverage-guided fuzzing of the NDEF decoder: any bytes a chip may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "nfc/ndef.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto uri = nfc::DecodeURI(bytes);
  if (!uri && !uri.error().Is(nfc::ErrMalformedNDEF) && !uri.error().Is(nfc::ErrNoURIRecord)) std::abort();
  auto record = nfc::decodeURIRecord(bytes);
  if (!record && !record.error().Is(nfc::ErrMalformedNDEF) && !record.error().Is(nfc::ErrNoURIRecord)) std::abort();

  // Whatever encodes must decode to the same URI and fit user memory.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto encoded = nfc::EncodeURI(text)) {
    if (encoded->size() > nfc::kUserMemoryBytes) std::abort();
    auto back = nfc::DecodeURI(*encoded);
    if (!back || *back != text) std::abort();
  } else if (!encoded.error().Is(nfc::ErrEmptyURI) && !encoded.error().Is(nfc::ErrCapacity)) {
    std::abort();
  }
  return 0;
}
