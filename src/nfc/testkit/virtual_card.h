// A chip on a virtual PC/SC reader: a client of the vpcd driver's socket that
// answers APDUs from the simulated reader. Test support, Linux only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "nfc/memory_transport.h"

namespace nfc::testkit {

// The port of the reader's first slot (the second listens on the next one),
// as the reader folders name it: below the range the system hands out as
// local ports, so no connection or listener of another test can hold it
// when pcscd opens it.
inline constexpr int kVpcdPort = 29963;

class VirtualCard {
 public:
  explicit VirtualCard(std::shared_ptr<MemoryTransport> chip, int port = kVpcdPort);
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Places the chip on the reader: connects to vpcd on 127.0.0.1 (retrying
  // until it listens or the timeout ends) and answers from a thread.
  base::Status Insert(base::Duration timeout);
  // Lifts the chip: closes the connection. Does nothing when not inserted.
  void Remove();
  // Lifts the chip right after it has answered the next n APDUs (n >= 1).
  void LiftAfter(int n);
  bool Inserted() const { return serving_.load(); }
  int APDUs() const { return apdus_.load(); }
  // Control codes (0 power off, 1 power on, 2 reset, 4 ATR) received so far.
  std::vector<std::uint8_t> Controls() const;

 private:
  void serve(int fd);
  bool handleControl(int fd, std::uint8_t code);

  std::shared_ptr<MemoryTransport> chip_;
  int port_;
  std::thread thread_;
  int fd_ = -1;
  std::atomic<bool> serving_{false};
  std::atomic<int> apdus_{0};
  std::atomic<int> lift_at_{-1};
  mutable std::mutex mu_;
  std::vector<std::uint8_t> controls_;
  bool powered_off_ = false;
};

}  // namespace nfc::testkit
