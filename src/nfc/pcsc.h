// The transport for real readers, through the system's PC/SC service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nfc/pcsc_sys.h"
#include "nfc/tag.h"

namespace nfc {

// The PC/SC code behind a failure, attached to the error.
struct PCSCCode {
  scard::Code code = 0;
};

// Used through one Tag by one task at a time.
class PCSCTransport : public Transport, public ReaderNamer, public Reacquirer {
 public:
  // hint: part of the wanted reader's name, any case; empty takes the first reader.
  explicit PCSCTransport(std::string reader_hint = "");
  ~PCSCTransport() override;
  PCSCTransport(const PCSCTransport&) = delete;
  PCSCTransport& operator=(const PCSCTransport&) = delete;

  base::Status Close() override;
  base::Status Connect(const base::Context& ctx) override;
  base::Expected<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;
  base::Status Reacquire(const base::Context& ctx, Recovery step) override;
  std::string ReaderName() const override { return name; }

 private:
  void dropContext();

  std::string readerHint;
  std::optional<scard::Handle> ctx;
  std::optional<scard::Handle> card;
  std::uint32_t protocol = 0;
  std::string name;
};

// The readers the PC/SC service knows, in its order.
base::Expected<std::vector<std::string>> ListReaders();

// The names in a PC/SC reader list (each name ended by a NUL, the list by one
// more); a list cut short ends where its bytes do.
std::vector<std::string> parseReaderList(std::string_view list);

// The first reader, or the first whose name contains hint (any case).
base::Expected<std::string> pickReader(const std::vector<std::string>& readers, std::string_view hint);

// The failure text "pcsc: 0x8010000C: <description>", carrying PCSCCode.
base::Error pcscError(scard::Code code);
base::Error mapConnectError(scard::Code code);
base::Error mapTransmitError(scard::Code code);

}  // namespace nfc
