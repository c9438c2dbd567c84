/*
 * Pins the exact bytes the encoder produces, the limits at which it refuses, and how the decoder
 * sorts bad input into "no record" and "malformed". Encoded messages are decoded again to show
 * that the URI survives unchanged, and hand-built byte strings cover layouts the encoder never
 * produces. Error messages are compared as text, so rewording one breaks these tests.
 */
#include "nfc/ndef.h"

#include <gtest/gtest.h>

namespace nfc {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins byte lists and text, so that a message can be written as header, characters and
// terminator.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EncodeURI, ThirtyCharacterHttpsURL) {
  const std::string uri = "https://corvane.com/v/7KQ2M9XA";
  ASSERT_EQ(uri.size(), 30u);
  auto got = EncodeURI(uri);
  ASSERT_TRUE(got) << got.error().message();
  // The lengths nest: 22 characters and the code make a payload of 17 hex (23), four header bytes
  // make a record of 1B (27), and tag, length and terminator make 30. The total equals the URI's
  // own length only because the eight characters of the prefix balance the eight bytes of
  // overhead.
  EXPECT_EQ(*got, Cat({{0x03, 0x1B, 0xD1, 0x01, 0x17, 0x55, 0x04}, B("corvane.com/v/7KQ2M9XA"), {0xFE}}));
  EXPECT_EQ(got->size(), 30u);
}

TEST(EncodeURI, AbbreviationChoice) {
  struct Case {
    std::string uri;
    std::uint8_t code;
    std::string rest;
  } cases[] = {
      {"https://www.x.io/a", 0x02, "x.io/a"},
      {"http://www.x.io/a", 0x01, "x.io/a"},
      {"https://x.io/a", 0x04, "x.io/a"},
      {"http://x.io/a", 0x03, "x.io/a"},
      {"HTTPS://x.io/a", 0x00, "HTTPS://x.io/a"},  // case-sensitive
      {"  https://x.io", 0x00, "  https://x.io"},  // leading blanks are kept and hide the scheme
      {"urn:x", 0x00, "urn:x"},
  };
  for (const auto& c : cases) {
    auto got = EncodeURI(c.uri);
    ASSERT_TRUE(got) << c.uri;
    // Byte 6 is the prefix code, after two TLV bytes and four record header bytes. The text runs
    // from byte 7 up to the terminator.
    EXPECT_EQ((*got)[6], c.code) << c.uri;
    EXPECT_EQ(std::string(got->begin() + 7, got->end() - 1), c.rest) << c.uri;
    auto back = DecodeURI(*got);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.uri);
  }
}

TEST(EncodeURI, EmptyIsTheBareKind) {
  for (std::string_view uri : {"", "   ", "\t\n "}) {
    auto got = EncodeURI(uri);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrEmptyURI));
    // The message carries no detail after the kind, unlike the capacity errors.
    EXPECT_EQ(got.error().message(), "nfc: empty URI");
  }
}

TEST(EncodeURI, CapacityLimits) {
  struct Case {
    std::size_t remainder;
    std::string message;  // empty: fits
  } cases[] = {
      {136, ""},
      {137, "nfc: message exceeds NTAG213 user capacity: 145 bytes needed, 144 available"},
      {249, "nfc: message exceeds NTAG213 user capacity: 257 bytes needed, 144 available"},
      {250, "nfc: message exceeds NTAG213 user capacity: record 255 bytes needs the 3-byte TLV length form"},
      {254, "nfc: message exceeds NTAG213 user capacity: record 259 bytes needs the 3-byte TLV length form"},
      {255, "nfc: message exceeds NTAG213 user capacity: payload 256 bytes exceeds short-record limit"},
  };
  for (const auto& c : cases) {
    auto got = EncodeURI("https://" + std::string(c.remainder, 'a'));
    if (c.message.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 144u);
      continue;
    }
    ASSERT_FALSE(got) << c.remainder;
    EXPECT_TRUE(got.error().Is(ErrCapacity));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Ten bytes, hence the length 0A in the rows below. The payload length 06 counts the code 04 and
// the five characters of "a.io/".
const Bytes kRecord = Cat({{0xD1, 0x01, 0x06, 0x55, 0x04}, B("a.io/")});  // https://a.io/

// The rows separate data that more bytes might complete, which is malformed, from data that rules
// a URI record out. In the lock control row the decoder steps over tag, length and three value
// bytes to reach the message at offset 5. The "MB clear" row passes because only the short-record
// bit and the low three bits of the header are examined.
TEST(DecodeURI, Table) {
  struct Case {
    std::string name;
    Bytes data;
    std::string uri;              // expected URI when no error
    const base::ErrorKind* kind;  // expected kind, or nullptr
    std::string message;          // expected message when not empty
  } cases[] = {
      {"plain", Cat({{0x03, 0x0A}, kRecord, {0xFE}}), "https://a.io/", nullptr, ""},
      {"null TLVs first", Cat({{0x00, 0x00, 0x03, 0x0A}, kRecord}), "https://a.io/", nullptr, ""},
      {"lock control skipped", Cat({{0x01, 0x03, 0xA0, 0x0C, 0x34, 0x03, 0x0A}, kRecord}), "https://a.io/", nullptr,
       ""},
      {"three-byte length", Cat({{0x03, 0xFF, 0x00, 0x0A}, kRecord}), "https://a.io/", nullptr, ""},
      {"trailing bytes ignored", Cat({{0x03, 0x0C}, kRecord, {0x11, 0x22, 0xFE}}), "https://a.io/", nullptr, ""},
      {"MB clear", Cat({{0x03, 0x0A, 0x91}, Bytes(kRecord.begin() + 1, kRecord.end())}), "https://a.io/", nullptr, ""},
      {"code 00", Cat({{0x03, 0x07, 0xD1, 0x01, 0x03, 0x55, 0x00}, B("ab")}), "ab", nullptr, ""},
      {"terminator first", {0xFE, 0x03, 0x0A}, "", &ErrNoURIRecord, "nfc: no NDEF URI record found on chip"},
      {"blank", Bytes(16, 0), "", &ErrNoURIRecord, "nfc: no NDEF URI record found on chip"},
      {"empty", {}, "", &ErrNoURIRecord, ""},
      {"other TLVs only", {0x01, 0x01, 0x00}, "", &ErrNoURIRecord, ""},
      {"no length byte", {0x00, 0x03}, "", &ErrMalformedNDEF, "nfc: malformed NDEF data: TLV 0x03 has no length byte"},
      {"cut short", Cat({{0x03, 0x1B}, Bytes(14, 0x41)}), "", &ErrMalformedNDEF,
       "nfc: malformed NDEF data: TLV 0x03 claims 27 bytes, only 14 remain"},
      {"truncated long length",
       {0x03, 0xFF, 0x00},
       "",
       &ErrMalformedNDEF,
       "nfc: malformed NDEF data: truncated 3-byte TLV length"},
      {"short record",
       {0x03, 0x03, 0xD1, 0x01, 0x00},
       "",
       &ErrMalformedNDEF,
       "nfc: malformed NDEF data: record is 3 bytes, need at least 4"},
      {"long form", Cat({{0x03, 0x0A, 0xC1}, Bytes(kRecord.begin() + 1, kRecord.end())}), "", &ErrMalformedNDEF,
       "nfc: malformed NDEF data: long-form records are not supported"},
      {"media TNF", Cat({{0x03, 0x0A, 0xD2}, Bytes(kRecord.begin() + 1, kRecord.end())}), "", &ErrNoURIRecord,
       "nfc: no NDEF URI record found on chip: TNF 0x02 is not well-known"},
      {"text record",
       {0x03, 0x05, 0xD1, 0x01, 0x01, 0x54, 0x02},
       "",
       &ErrNoURIRecord,
       "nfc: no NDEF URI record found on chip: record type 0x54 is not 'U'"},
      {"payload past record",
       {0x03, 0x05, 0xD1, 0x01, 0x09, 0x55, 0x04},
       "",
       &ErrMalformedNDEF,
       "nfc: malformed NDEF data: type/payload lengths 1/9 do not fit in 5 bytes"},
      {"type length 2",
       {0x03, 0x05, 0xD1, 0x02, 0x00, 0x55, 0x04},
       "",
       &ErrMalformedNDEF,
       "nfc: malformed NDEF data: type/payload lengths 2/0 do not fit in 5 bytes"},
      {"empty payload",
       {0x03, 0x04, 0xD1, 0x01, 0x00, 0x55},
       "",
       &ErrMalformedNDEF,
       "nfc: malformed NDEF data: URI record has an empty payload"},
      {"telephone code",
       {0x03, 0x06, 0xD1, 0x01, 0x02, 0x55, 0x05, 0x31},
       "",
       &ErrMalformedNDEF,
       "nfc: malformed NDEF data: unsupported URI abbreviation code 0x05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeURI(c.data);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.uri);
      continue;
    }
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().message();
    // Rows without a message check the error kind alone.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// The TLV claims 27 bytes. One byte alone has no length, and 2 to 28 bytes leave at most 26 for
// the value, so each cut is malformed. That lets a caller read more pages and try again. The loop
// starts at 1 because empty data reports no record instead.
TEST(DecodeURI, EveryCutOfAMessageIsMalformedUntilItIsWhole) {
  auto full = EncodeURI("https://corvane.com/v/7KQ2M9XA");
  ASSERT_TRUE(full);
  // Without the terminator the record is whole at 29 bytes.
  for (std::size_t n = 1; n < 29; ++n) {
    auto got = DecodeURI(std::span(*full).first(n));
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(got.error().Is(ErrMalformedNDEF)) << n << ": " << got.error().message();
  }
  // 29 bytes leave exactly the 27 claimed, and the decoder returns without ever looking for the
  // terminator.
  EXPECT_EQ(DecodeURI(std::span(*full).first(29)).value(), "https://corvane.com/v/7KQ2M9XA");
}

}  // namespace
}  // namespace nfc
