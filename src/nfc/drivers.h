// The reader drivers behind the Tag, and the stacked-chip decision they share.
// Internal to the chip layer (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "nfc/tag.h"

namespace nfc {

// Waits of the stacked-chip check. Tests shorten them.
struct CheckTiming {
  base::Duration window = std::chrono::seconds(3);              // every wait-for-the-chip loop
  base::Duration retry = std::chrono::milliseconds(100);        // between its attempts
  base::Duration settle = std::chrono::milliseconds(100);       // after the ACR1252U's RF cycle
  base::Duration rf_off_pause = std::chrono::milliseconds(20);  // ACR122U RF field off
  base::Duration rf_on_pause = std::chrono::milliseconds(100);  // ACR122U RF field back on
  base::Duration cleanup = std::chrono::seconds(1);             // each restoring command after a sweep
};
CheckTiming& checkTiming();

// Sweeps a check makes before it gives up on seeing the held chip answer.
inline constexpr int kEvidenceSweeps = 3;

// The driver for a reader of this name ("acr1252"/"acm1252": ACR1252U, else ACR122U).
std::unique_ptr<Driver> newDriver(std::string_view reader_name, exchange& x);

// Waits d; the context's error when it ends first.
base::Status sleepCtx(const base::Context& ctx, base::Duration d);

// Orders UIDs by length, then byte by byte. (A plain loop: GCC 12 at -O3
// misreads the bounds of the library's vector comparison and warns.)
struct UIDLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }
};
using UIDSet = std::set<Bytes, UIDLess>;
using UIDReader = std::function<base::Expected<Bytes>(const base::Context&)>;

// A context of its own for the commands that put the reader back after a
// sweep: they must go out even when the caller's context has ended.
base::Context cleanupContext();

// True when the error is the end of a context (cancelled or past its deadline).
bool contextEnded(const base::Context& ctx, const base::Error& err);

// seen is every UID a sweep heard; heard says whether the held chip answered
// a sweep made after the field was reset (only such a sweep reaches every chip
// in the field). No error when seen holds nothing but held, extra is 0 and
// heard is true. Another chip seen or counted: ErrMultipleChips. The held chip
// not heard: the sweep proves nothing (ErrHeldChipUnheard).
base::Status verdict(const Bytes& held, const UIDSet& seen, int extra, bool heard);

// Whether the sweeps so far have an answer to give: another chip (or an
// unidentified one) was counted, or the held chip was heard after a reset.
bool sweepDecides(const Bytes& held, const UIDSet& seen, int extra, bool heard);

// Waits up to the window until the chip on the reader reads as held again.
base::Status recoverHeldChip(const base::Context& ctx, const UIDReader& read_uid, const Bytes& held);

// "reconnect, then unpower, then reset card"
std::string ladderNames();

// The NFC Forum type 2 page commands every driver shares.
class type2Driver {
 public:
  explicit type2Driver(exchange& x) : x(x) {}
  base::Expected<Bytes> UID(const base::Context& ctx);
  base::Expected<Bytes> ReadPages(const base::Context& ctx, std::uint8_t page);
  base::Status WritePage(const base::Context& ctx, std::uint8_t page, std::span<const std::uint8_t> data);

 protected:
  exchange& x;
};

void logFailedExchange(std::string_view what, std::string_view reader, std::span<const std::uint8_t> sent,
                       const base::Error& err);

class acr122Driver : public Driver, protected type2Driver {
 public:
  explicit acr122Driver(exchange& x) : type2Driver(x) {}
  base::Status EnsureSingleChip(const base::Context& ctx) override;
  std::string Model() const override { return "ACR122U"; }
  base::Expected<Bytes> ReadPages(const base::Context& ctx, std::uint8_t page) override {
    return type2Driver::ReadPages(ctx, page);
  }
  base::Expected<Field> ScanField(const base::Context& ctx) override;
  void Signal(const base::Context&, nfc::Signal) override {}
  base::Expected<Bytes> UID(const base::Context& ctx) override { return type2Driver::UID(ctx); }
  base::Status WritePage(const base::Context& ctx, std::uint8_t page, std::span<const std::uint8_t> data) override {
    return type2Driver::WritePage(ctx, page, data);
  }

  base::Expected<Bytes> directTransmit(const base::Context& ctx, std::span<const std::uint8_t> data);
  base::Status rfReset(const base::Context& ctx);
};

// InListPassiveTarget's answer as a Field; format errors are ErrStackCheckUnsupported.
base::Expected<Field> parseTargetList(std::span<const std::uint8_t> answer);

// A transparent-exchange answer, read.
struct P3Answer {
  bool collision = false;
  int position = 0;
  Bytes data;
};
base::Expected<P3Answer> parseP3(std::span<const std::uint8_t> answer);

// One chip selected by the anticollision cascade, or a collision.
struct CascadeResult {
  Bytes uid;
  bool collision = false;
  int position = 0;
};

// What one sweep of the field found.
struct SweepResult {
  std::vector<Bytes> uids;
  int extra = 0;
  bool collision = false;
  int position = 0;
};

class acr1252Driver : public Driver, protected type2Driver {
 public:
  explicit acr1252Driver(exchange& x) : type2Driver(x) {}
  base::Status EnsureSingleChip(const base::Context& ctx) override;
  std::string Model() const override { return "ACR1252U"; }
  base::Expected<Bytes> ReadPages(const base::Context& ctx, std::uint8_t page) override {
    return type2Driver::ReadPages(ctx, page);
  }
  base::Expected<Field> ScanField(const base::Context& ctx) override;
  void Signal(const base::Context& ctx, nfc::Signal kind) override;
  base::Expected<Bytes> UID(const base::Context& ctx) override;
  base::Status WritePage(const base::Context& ctx, std::uint8_t page, std::span<const std::uint8_t> data) override {
    return type2Driver::WritePage(ctx, page, data);
  }

  base::Status manageSession(const base::Context& ctx, std::span<const std::uint8_t> objects);
  base::Status switchProtocol(const base::Context& ctx);
  base::Status rfCycle(const base::Context& ctx);
  base::Expected<P3Answer> transceive(const base::Context& ctx, std::uint8_t flags, std::uint8_t bits,
                                      std::span<const std::uint8_t> frame);
  base::Status halt(const base::Context& ctx);
  base::Expected<CascadeResult> cascade(const base::Context& ctx);
  std::optional<std::uint8_t> piccParameter(const base::Context& ctx);
  void nudgeAutoPolling(const base::Context& ctx);

  base::Expected<SweepResult> sweepField(const base::Context& ctx);
  base::Status reacquireHeldChip(const base::Context& ctx, const Bytes& held);

 private:
  struct StepResult {
    bool abort = false;
    std::optional<base::Error> err;
  };
  StepResult takeTheCardAgain(const base::Context& ctx, Recovery step, const Bytes& held);
  StepResult heldChipBack(const base::Context& ctx, const Bytes& held);
  base::Status proveTheSessionReachesTheChip(const base::Context& ctx, const Bytes& held);
  base::Status sessionCommand(const base::Context& ctx, std::uint8_t function, std::span<const std::uint8_t> objects);

  Bytes loggedUID;
};

}  // namespace nfc
