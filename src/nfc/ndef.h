// The tag URL as an NDEF message with one URI record, in the type 2 TLV
// layout of NTAG213 user memory (page 4 on).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nfc/errors.h"

namespace nfc {

// NTAG213 user memory: pages 4 to 39.
inline constexpr std::size_t kUserMemoryBytes = 144;

// 03 R D1 01 P 55 code remainder FE. Errors of kind ErrEmptyURI or ErrCapacity.
base::Expected<Bytes> EncodeURI(std::string_view uri);

// The URI of the first record of the first NDEF Message TLV in data (user
// memory from page 4). ErrMalformedNDEF: the data may be cut short and more
// pages might complete it. ErrNoURIRecord: there is definitely no URI record.
base::Expected<std::string> DecodeURI(std::span<const std::uint8_t> data);

// Reads one record, the value of an NDEF Message TLV.
base::Expected<std::string> decodeURIRecord(std::span<const std::uint8_t> record);

}  // namespace nfc
