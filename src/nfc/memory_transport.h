// A simulated reader with an NTAG213 in memory. It answers the APDUs of both
// supported readers and, through its switches, plays the awkward cases: no
// reader, no chip, stacked chips, a chip lifted mid-write, a reader that
// cannot sweep its field or loses the card session after the sweep.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nfc/tag.h"

namespace nfc {

class MemoryTransport : public Transport, public ReaderNamer, public Reacquirer {
 public:
  static constexpr int kPages = 45;
  using Page = std::array<std::uint8_t, 4>;

  // Switches: set before use, or through Update while other tasks use it.
  Bytes UID;                                  // the held chip's UID; the other chips derive theirs from it
  std::string Reader;                         // the name ReaderName reports
  bool NoReader = false;                      // Connect and Reacquire fail with ErrNoReader
  bool NoCard = false;                        // Connect and Reacquire fail with ErrNoChip
  bool HeldVisibleInSweep = false;            // the held chip answers InListPassiveTarget without an RF reset
  bool DropSessionOnRFReset = false;          // the ACR122U's RF field off ends the card session
  int Targets = 0;                            // chips in the field, held one included; 0: 1, negative: none
  bool NoFieldScan = false;                   // direct transmit and transparent session answer 63 00
  bool SameUIDPrefix = false;                 // extra chips differ from the held one in the last UID byte
  bool DropCardOnTransparentSession = false;  // a transparent session makes the held chip unreadable
  Recovery ReviveAt{};                        // the weakest step that makes it readable again; 0: any step
  bool HeldInvisibleInTransparent = false;    // the held chip ignores ISO 14443-3 frames
  int RemoveAfterWrites = 0;                  // this page write (from 1) and later ones fail as a lifted chip
  std::function<void(std::uint8_t page, Page& data)> AfterWrite;  // runs before each accepted page write

  // Runs fn with the transport's lock held, to change switches while other
  // tasks use the transport. fn must not call back into the transport.
  void Update(const std::function<void(MemoryTransport&)>& fn);

  base::Status Close() override;
  base::Status Connect(const base::Context& ctx) override;
  base::Expected<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override;
  base::Status Reacquire(const base::Context& ctx, Recovery step) override;
  std::string ReaderName() const override;

  // For inspection.
  std::vector<Recovery> Recoveries() const;  // every step passed to Reacquire, in order
  std::vector<Bytes> Signals() const;        // every LED and buzzer APDU received
  int Writes() const;                        // page writes attempted
  Bytes UserMemory() const;                  // pages 4 to 39
  Page ReadPage(int page) const;
  void SetPage(int page, Page data);
  void SetPICCParameter(std::uint8_t value);

 private:
  enum class PiccState { Idle, Ready, Cascade2, Active, Halt };
  struct simTag {
    Bytes uid;
    PiccState state = PiccState::Idle;
  };
  struct simTLV {
    std::uint8_t tag = 0;
    Bytes value;
  };
  struct transparentSim {
    bool open = false;
    bool typeA = false;
    std::vector<simTag> tags;
  };

  base::Expected<Bytes> transmitLocked(std::span<const std::uint8_t> apdu);
  base::Expected<Bytes> pn532Command(std::span<const std::uint8_t> data);
  Bytes listPassiveTarget(std::span<const std::uint8_t> data);
  base::Expected<Bytes> transparentCommand(std::uint8_t function, std::span<const std::uint8_t> data);
  base::Expected<Bytes> transparentExchange(const std::vector<simTLV>& objects);
  Bytes simREQA(bool wake);
  Bytes simAnticollision(std::uint8_t sel);
  Bytes simSelect(std::uint8_t sel, std::span<const std::uint8_t> five);
  std::vector<Bytes> chipUIDs() const;
  static base::Expected<std::vector<simTLV>> simObjects(std::span<const std::uint8_t> data);

  mutable std::mutex mu;
  std::array<Page, kPages> pages{};
  int writes = 0;
  bool connected = false;
  bool closed = false;
  std::uint8_t piccParam = 0;
  bool selected = false;
  bool fieldOff = false;   // the ACR122U's RF field is switched off
  bool heldWoken = false;  // the field came back on since the last InListPassiveTarget
  transparentSim sim1252;
  std::vector<Recovery> recoveries;
  std::vector<Bytes> signals;
};

// The agent's simulated chip: a blank NTAG213 (UID 04 A2 24 1A 2B 60 80, kept
// in pages 0-2 with its check bytes as the real chip keeps it, the capability
// container in page 3) alone on an ACR122U-like reader.
std::shared_ptr<MemoryTransport> NewSimulatedReader();

}  // namespace nfc
