/*
 * Packs a URI into a short NDEF record inside a TLV, and unpacks it again. Encoding trades a known
 * prefix for a one-byte code and checks every size before it builds any output. Decoding walks the
 * TLVs to the first NDEF message and passes its value to the record decoder, which restores the
 * prefix from the same table. No state is kept between calls.
 */
#include "nfc/ndef.h"

#include <array>

namespace nfc {
namespace {

struct Abbreviation {
  std::uint8_t code;
  std::string_view prefix;
};

// In the order they are tried: "https://www." must win over "https://".
constexpr std::array<Abbreviation, 4> kAbbreviations{{
    {0x02, "https://www."},
    {0x01, "http://www."},
    {0x04, "https://"},
    {0x03, "http://"},
}};

constexpr std::uint8_t kNDEFMessageTLV = 0x03;
constexpr std::uint8_t kNullTLV = 0x00;
constexpr std::uint8_t kTerminatorTLV = 0xFE;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Expected<Bytes> EncodeURI(std::string_view uri) {
  // An empty string never enters the loop, so it counts as blank too.
  bool blank = true;
  for (char c : uri) blank = blank && IsBlank(c);
  if (blank) return base::Fail(ErrEmptyURI);

  std::uint8_t code = 0x00;
  std::string_view rest = uri;
  for (const auto& a : kAbbreviations) {
    if (uri.starts_with(a.prefix)) {
      code = a.code;
      rest = uri.substr(a.prefix.size());
      break;
    }
  }
  // The extra byte is the prefix code. A 30-character https URL leaves 22 characters, so payload
  // is 23, record 27 and total 30.
  const std::size_t payload = 1 + rest.size();
  if (payload > 255) {
    return base::Fail(ErrCapacity, fmt::format("payload {} bytes exceeds short-record limit", payload));
  }
  const std::size_t record = payload + 4;
  // A length byte of FF announces the 3-byte form, so 254 is the most a single byte can state.
  if (record >= 255) {
    return base::Fail(ErrCapacity, fmt::format("record {} bytes needs the 3-byte TLV length form", record));
  }
  // Tag, length and terminator add three bytes. This limit is the tightest, so the two checks
  // above only give a more specific message.
  const std::size_t total = record + 3;
  if (total > kUserMemoryBytes) {
    return base::Fail(ErrCapacity, fmt::format("{} bytes needed, {} available", total, kUserMemoryBytes));
  }
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), {kNDEFMessageTLV, static_cast<std::uint8_t>(record), 0xD1, 0x01,
                         static_cast<std::uint8_t>(payload), 0x55, code});
  out.insert(out.end(), rest.begin(), rest.end());
  out.push_back(kTerminatorTLV);
  return out;
}

base::Expected<std::string> DecodeURI(std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t t = data[i];
    if (t == kNullTLV) {
      ++i;
      continue;
    }
    if (t == kTerminatorTLV) return base::Fail(ErrNoURIRecord);
    if (i + 1 >= data.size()) {
      return base::Fail(ErrMalformedNDEF, fmt::format("TLV 0x{:02X} has no length byte", t));
    }
    std::size_t length = data[i + 1];
    std::size_t value = i + 2;
    if (length == 0xFF) {
      if (i + 3 >= data.size()) return base::Fail(ErrMalformedNDEF, "truncated 3-byte TLV length");
      length = std::size_t{data[i + 2]} * 256 + data[i + 3];
      value = i + 4;
    }
    // Cannot wrap below zero: the checks above leave value at most equal to data.size().
    const std::size_t remain = data.size() - value;
    if (length > remain) {
      return base::Fail(ErrMalformedNDEF,
                        fmt::format("TLV 0x{:02X} claims {} bytes, only {} remain", t, length, remain));
    }
    // The first NDEF message decides the result. Later TLVs are not tried, even if this one fails.
    if (t == kNDEFMessageTLV) return decodeURIRecord(data.subspan(value, length));
    i = value + length;
  }
  return base::Fail(ErrNoURIRecord);
}

base::Expected<std::string> decodeURIRecord(std::span<const std::uint8_t> record) {
  if (record.size() < 4) {
    return base::Fail(ErrMalformedNDEF, fmt::format("record is {} bytes, need at least 4", record.size()));
  }
  const std::uint8_t header = record[0];
  if ((header & 0x10) == 0) return base::Fail(ErrMalformedNDEF, "long-form records are not supported");
  const std::uint8_t tnf = header & 0x07;
  if (tnf != 1) return base::Fail(ErrNoURIRecord, fmt::format("TNF 0x{:02X} is not well-known", tnf));
  const std::size_t type_length = record[1];
  const std::size_t payload = record[2];
  // A record longer than its payload needs is accepted, and the extra bytes are ignored.
  if (type_length != 1 || record.size() < payload + 4) {
    return base::Fail(ErrMalformedNDEF, fmt::format("type/payload lengths {}/{} do not fit in {} bytes", type_length,
                                                    payload, record.size()));
  }
  if (record[3] != 0x55) {
    return base::Fail(ErrNoURIRecord, fmt::format("record type 0x{:02X} is not 'U'", record[3]));
  }
  // Must precede the read of record[4], which exists only when the payload has at least one byte.
  if (payload == 0) return base::Fail(ErrMalformedNDEF, "URI record has an empty payload");
  const std::uint8_t code = record[4];
  // The payload length includes the code byte, so a payload of 6 gives the five characters at
  // offsets 5 to 9.
  std::string rest(record.begin() + 5, record.begin() + 4 + static_cast<std::ptrdiff_t>(payload));
  if (code == 0x00) return rest;
  for (const auto& a : kAbbreviations) {
    if (a.code == code) return std::string(a.prefix) + rest;
  }
  return base::Fail(ErrMalformedNDEF, fmt::format("unsupported URI abbreviation code 0x{:02X}", code));
}

}  // namespace nfc
