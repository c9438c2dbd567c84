// Reader choice and the PC/SC error mapping, without a PC/SC service.
#include <gtest/gtest.h>

#include "nfc/pcsc.h"

namespace nfc {
namespace {

TEST(ReaderList, Parsing) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NULs inside the literals. A plain literal turned into a string_view
  // would stop at the first NUL, and "A\0B" would arrive as "A".
  struct Case {
    std::string name;
    std::string_view list;
    std::vector<std::string> names;
  } cases[] = {
      {"empty buffer", ""sv, {}},
      {"empty list", "\0"sv, {}},
      {"empty list, both NULs", "\0\0"sv, {}},
      {"one name", "ACS ACR122U 00 00\0\0"sv, {"ACS ACR122U 00 00"}},
      {"several names", "A 00 00\0B 00 01\0C\0\0"sv, {"A 00 00", "B 00 01", "C"}},
      {"final NUL missing", "A\0B\0"sv, {"A", "B"}},
      {"both NULs missing", "A\0B"sv, {"A", "B"}},
      {"one name, no NUL at all", "ACS ACR1252"sv, {"ACS ACR1252"}},
      {"bytes after the end of the list", "A\0\0junk\0"sv, {"A"}},
      {"UTF-8 kept as it is", "Lecteur \xC3\xA9\0\0"sv, {"Lecteur \xC3\xA9"}},
  };
  // The row's name is printed on a mismatch, since the lists differ mainly in NULs that are hard
  // to see in output.
  for (const auto& c : cases) EXPECT_EQ(parseReaderList(c.list), c.names) << c.name;
}

// The same two readers are tried in both orders to tell a match by name from a match by position.
// "1252" finds the same reader in either order, while "acr" is in both names and so gives
// whichever comes first.
TEST(PickReader, ByHint) {
  const std::vector<std::string> two = {"ACS ACR122U PICC Interface 00 00", "ACS ACR1252 1S CL Reader PICC 00 00"};
  const std::vector<std::string> swapped = {two[1], two[0]};
  EXPECT_EQ(pickReader(two, "1252").value(), two[1]);
  EXPECT_EQ(pickReader(swapped, "1252").value(), two[1]);
  EXPECT_EQ(pickReader(two, "acr").value(), two[0]);
  EXPECT_EQ(pickReader(swapped, "ACR").value(), two[1]);
  EXPECT_EQ(pickReader(two, "").value(), two[0]);

  // An empty list is caught before the hint is looked at, so the message is the kind's own text
  // with no detail after it.
  auto none = pickReader({}, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoReader));
  EXPECT_EQ(none.error().message(), "nfc: no PC/SC reader found");

  // The quotation mark in the hint comes back escaped in the message, and the names found are
  // listed in their original order.
  auto miss = pickReader(two, "Omni\"Key");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNoReader));
  EXPECT_EQ(miss.error().message(),
            "nfc: no PC/SC reader found: no reader matching \"Omni\\\"Key\" (found: ACS ACR122U PICC Interface 00 00, "
            "ACS ACR1252 1S CL Reader PICC 00 00)");
}

// A null kind stands for the default case, where the plain PC/SC error is passed on. kCommError
// belongs there although mapTransmitError gives it a kind, and 0x80100001 has no constant in the
// shim at all.
TEST(PCSCErrors, ConnectMapping) {
  struct Case {
    scard::Code code;
    const base::ErrorKind* kind;
    bool service;
  } cases[] = {
      {scard::kUnknownReader, &ErrNoReader, false},
      {scard::kReaderUnavailable, &ErrNoReader, false},
      {scard::kNoReadersAvailable, &ErrNoReader, false},
      {scard::kNoSmartcard, &ErrNoChip, false},
      {scard::kUnresponsiveCard, &ErrNoChip, false},
      {scard::kUnpoweredCard, &ErrNoChip, false},
      {scard::kRemovedCard, &ErrNoChip, false},
      {scard::kShutdown, &ErrNoReader, true},
      {scard::kNoService, &ErrNoReader, true},
      {scard::kServiceStopped, &ErrNoReader, true},
      {scard::kCommError, nullptr, false},
      {0x80100001, nullptr, false},
  };
  for (const auto& c : cases) {
    const base::Error e = mapConnectError(c.code);
    const std::string hex = fmt::format("0x{:08X}", c.code);
    // Checked for each row, because a mapped error is built anew and would lose the code if it
    // were not attached again.
    ASSERT_NE(e.As<PCSCCode>(), nullptr);
    EXPECT_EQ(e.As<PCSCCode>()->code, c.code);
    if (c.kind == nullptr) {
      EXPECT_EQ(e.kind(), nullptr) << hex;
      // Without a kind nothing stands before "pcsc: ". The comparison stops ahead of the
      // description, whose wording comes from the operating system.
      EXPECT_TRUE(e.message().starts_with("pcsc: " + hex + ": ")) << e.message();
      continue;
    }
    EXPECT_TRUE(e.Is(*c.kind)) << hex;
    // For kNoService the message must start with the kind's text, then ": PC/SC service
    // unavailable: ", then "pcsc: 0x8010001D: ".
    const std::string head = std::string(c.kind->text()) + (c.service ? ": PC/SC service unavailable: " : ": ");
    EXPECT_TRUE(e.message().starts_with(head + "pcsc: " + hex + ": ")) << e.message();
  }
}

// kNoService and kUnpoweredCard have a kind when connecting but none here: neither may be reported
// as a chip lifted during an exchange.
TEST(PCSCErrors, TransmitMapping) {
  struct Case {
    scard::Code code;
    const base::ErrorKind* kind;
  } cases[] = {
      {scard::kUnknownReader, &ErrNoReader},      {scard::kReaderUnavailable, &ErrNoReader},
      {scard::kNoReadersAvailable, &ErrNoReader}, {scard::kNoSmartcard, &ErrChipRemoved},
      {scard::kCommError, &ErrChipRemoved},       {scard::kNotTransacted, &ErrChipRemoved},
      {scard::kCommDataLost, &ErrChipRemoved},    {scard::kResetCard, &ErrChipRemoved},
      {scard::kRemovedCard, &ErrChipRemoved},     {scard::kNoService, nullptr},
      {scard::kUnpoweredCard, nullptr},
  };
  for (const auto& c : cases) {
    const base::Error e = mapTransmitError(c.code);
    if (c.kind == nullptr) {
      EXPECT_EQ(e.kind(), nullptr) << e.message();
    } else {
      EXPECT_TRUE(e.Is(*c.kind)) << e.message();
      EXPECT_TRUE(e.message().starts_with(std::string(c.kind->text()) + ": pcsc: 0x")) << e.message();
    }
  }
}

}  // namespace
}  // namespace nfc
