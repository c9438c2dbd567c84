// The chip session: wait for a chip, refuse stacked chips, write the tag URL
// into NTAG213 user memory and prove it, read it back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "nfc/errors.h"

namespace nfc {

// Tag URL prefix used when the configuration names none.
inline constexpr std::string_view kDefaultURLPrefix = "https://corvane.com/v/";
inline constexpr base::Duration kDefaultPoll = std::chrono::milliseconds(250);

// A way of re-taking the card session, weakest first.
enum class Recovery : int { Reconnect = 1, Unpower = 2, ResetCard = 3 };
std::string_view RecoveryText(Recovery step);

// Reader feedback.
enum class Signal : int { Success = 1, Failure = 2 };

// What a sweep of the reader's field found.
struct Field {
  int Count = 0;            // chips counted
  std::vector<Bytes> UIDs;  // those identified, possibly fewer than Count
  // "2 chips (05A2241A2B6080, 06A2241A2B6080)"
  std::string String() const;
};

// Carries APDUs to the reader; Transmit returns the whole response with its
// status word.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual base::Expected<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) = 0;
};

// Optional: a transport that knows the name of the reader in use.
class ReaderNamer {
 public:
  virtual ~ReaderNamer() = default;
  virtual std::string ReaderName() const = 0;
};

// Optional: a transport that can re-take the card session with a recovery step.
class Reacquirer {
 public:
  virtual ~Reacquirer() = default;
  virtual base::Status Reacquire(const base::Context& ctx, Recovery step) = 0;
};

// A reader model's commands.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Status EnsureSingleChip(const base::Context& ctx) = 0;
  virtual std::string Model() const = 0;
  virtual base::Expected<Bytes> ReadPages(const base::Context& ctx, std::uint8_t page) = 0;
  virtual base::Expected<Field> ScanField(const base::Context& ctx) = 0;
  virtual void Signal(const base::Context& ctx, nfc::Signal kind) = 0;
  virtual base::Expected<Bytes> UID(const base::Context& ctx) = 0;
  virtual base::Status WritePage(const base::Context& ctx, std::uint8_t page, std::span<const std::uint8_t> data) = 0;
};

// How drivers reach the reader: an APDU out, the response data back with
// the status word checked.
class exchange {
 public:
  virtual ~exchange() = default;
  virtual base::Expected<Bytes> transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) = 0;
};

// An exchange that can also re-take the card session.
class sessionReacquirer {
 public:
  virtual ~sessionReacquirer() = default;
  virtual base::Status reacquire(const base::Context& ctx, Recovery step) = 0;
};

struct Config {
  std::shared_ptr<nfc::Transport> Transport;  // required
  std::string URLPrefix;                      // empty: kDefaultURLPrefix
  base::Duration Poll{};                      // zero or negative: 250ms
  std::string ForceReader;                    // choose the driver from this name at once
};

// The model of the driver a reader of this name gets: "ACR1252U" or "ACR122U".
std::string DriverModelFor(std::string_view reader_name);

// The status-word check: the response without 90 00, or an APDUError, or
// ErrUnexpectedResponse when there is no status word.
base::Expected<Bytes> checkSW(std::span<const std::uint8_t> response);

class Tag;
base::Expected<std::unique_ptr<Tag>> New(Config cfg);

// Used by one task at a time. Close it between vials so that the next vial is
// found by a fresh connect.
class Tag : public exchange, public sessionReacquirer, public ReaderNamer {
 public:
  ~Tag() override;
  Tag(const Tag&) = delete;
  Tag& operator=(const Tag&) = delete;

  base::Status WaitForCard(const base::Context& ctx, base::Duration timeout);
  base::Expected<Bytes> UID(const base::Context& ctx);
  base::Status Write(const base::Context& ctx, std::string_view serial);
  base::Expected<std::string> WriteVerified(const base::Context& ctx, std::string_view serial);
  base::Expected<std::string> ReadBack(const base::Context& ctx);
  base::Expected<std::string> ReadSerial(const base::Context& ctx);
  base::Expected<std::string> SerialFor(std::string_view url) const;
  std::string URLFor(std::string_view serial) const;
  base::Status EnsureSingleChip(const base::Context& ctx);
  base::Expected<Field> ScanField(const base::Context& ctx);
  void Signal(const base::Context& ctx, nfc::Signal kind);
  std::string Model() const;
  std::string ReaderName() const override;
  base::Status Close();

  // exchange and sessionReacquirer, for the drivers.
  base::Expected<Bytes> transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;
  base::Status reacquire(const base::Context& ctx, Recovery step) override;

 private:
  friend base::Expected<std::unique_ptr<Tag>> New(Config cfg);
  Tag() = default;

  base::Status connect(const base::Context& ctx);
  base::Status ensureCapabilityContainer(const base::Context& ctx);

  std::shared_ptr<Transport> tr_;
  std::string prefix_;
  base::Duration poll_{};
  bool connected_ = false;
  std::string force_reader_;
  std::unique_ptr<Driver> drv_;
};

}  // namespace nfc
