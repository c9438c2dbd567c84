/*
 * Turns UID, page read and page write requests into reader commands, sends them through the
 * exchanger x and checks the shape of what comes back. Failures of x pass to the caller unchanged;
 * a failed write is also logged with the bytes sent.
 */
#include "base/quote.h"
#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"

namespace nfc {

base::Expected<Bytes> type2Driver::UID(const base::Context& ctx) {
  static constexpr std::uint8_t kGetUID[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
  auto uid = x.transmit(ctx, kGetUID);
  if (!uid) return uid;
  if (uid->empty()) return base::Fail(ErrUnexpectedResponse, "empty UID");
  return uid;
}

base::Expected<Bytes> type2Driver::ReadPages(const base::Context& ctx, std::uint8_t page) {
  // The last byte asks for 16 bytes, so one read covers four pages: page 4 returns pages 4 to 7.
  const std::uint8_t apdu[] = {0xFF, 0xB0, 0x00, page, 0x10};
  auto data = x.transmit(ctx, apdu);
  if (!data) return data;
  if (data->size() != 16) {
    return base::Fail(ErrUnexpectedResponse,
                      fmt::format("read at page {} returned {} bytes, want {}", page, data->size(), 16));
  }
  return data;
}

base::Status type2Driver::WritePage(const base::Context& ctx, std::uint8_t page, std::span<const std::uint8_t> data) {
  // Must come before the command is built, which reads data[0] to data[3].
  if (data.size() != 4) return base::Failf("nfc: page write needs {} bytes, got {}", 4, data.size());
  const std::uint8_t apdu[] = {0xFF, 0xD6, 0x00, page, 0x04, data[0], data[1], data[2], data[3]};
  auto resp = x.transmit(ctx, apdu);
  if (!resp) {
    // Not every exchanger knows its reader's name; without one the log shows an empty name.
    const auto* namer = dynamic_cast<const ReaderNamer*>(&x);
    logFailedExchange("page write", namer ? namer->ReaderName() : "", apdu, resp.error());
    return base::Fail(resp.error());
  }
  return {};
}

void logFailedExchange(std::string_view what, std::string_view reader, std::span<const std::uint8_t> sent,
                       const base::Error& err) {
  // An APDUError means that the reader did answer, so its raw bytes and status can be shown.
  if (const APDUError* a = AsAPDUError(err)) {
    Logf("{} failed on reader {}: sent {}, reader answered {} (status {:02X} {:02X})", what, base::Quote(reader),
         SpacedHex(sent), SpacedHex(a->Raw), a->SW1, a->SW2);
    return;
  }
  Logf("{} failed on reader {}: sent {}, no response from the reader: {}", what, base::Quote(reader), SpacedHex(sent),
       err);
}

}  // namespace nfc
