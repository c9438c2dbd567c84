// The serial-port scan source: waits for the scanner, reconnects when it is
// unplugged, and reports each change of state once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/tasks.h"
#include "scanner/source.h"

namespace scanner {

enum class PortState { Connected, Waiting, Closed };
// "connected", "waiting" or "closed".
std::string_view StateName(PortState s);

// How a port is opened: by default the serial port at the configured speed,
// 8 data bits, no parity, 1 stop bit.
using Opener = std::function<base::Expected<std::shared_ptr<Port>>(const std::string& port)>;
// Told every change of state, on the source's reading task: it must not call
// back into the source.
using StateFunc = std::function<void(PortState, const std::optional<base::Error>&)>;

struct Config {
  std::string Port;
  int Baud = 0;                    // below 1: 9600
  base::Duration RetryInterval{};  // below 1ns: 3 seconds
  Opener Open;                     // none: the serial port
  StateFunc OnState;               // may be empty
};

inline constexpr int kDefaultBaud = 9600;
inline constexpr base::Duration kDefaultRetryInterval = std::chrono::seconds(3);
// A line of this many bytes or more is a read error.
inline constexpr std::size_t kPortLineMax = 65536;

class PortSource : public Source {
 public:
  PortSource(const PortSource&) = delete;
  PortSource& operator=(const PortSource&) = delete;
  ~PortSource() override;

  base::Channel<std::string>& Scans() override { return out_; }
  // Stops the source, closing the open port so a waiting read returns, and
  // returns once the reading task has ended.
  base::Status Close() override;

 private:
  friend std::unique_ptr<PortSource> NewPortSource(Config cfg);
  friend base::Expected<std::unique_ptr<PortSource>> OpenSerialPort(const std::string& port);
  PortSource(Config cfg, std::shared_ptr<Port> open);

  void run(std::shared_ptr<Port> port);
  // Hands one line to the consumer; false once the source is closed.
  bool handOver(std::string line);
  void report(PortState state, std::optional<base::Error> err = std::nullopt);

  Config cfg_;
  base::Channel<std::string> out_{0};
  base::TaskGroup task_;  // the reading task; Close stops it
  const base::Context done_ = task_.Ctx();
  base::Context ended_;  // ends when the reading task has
  std::mutex mu_;
  std::shared_ptr<Port> cur_;      // guarded by mu_
  std::optional<PortState> last_;  // guarded by mu_
};

// Starts a source that opens the port itself, now and after every failure.
// Never fails.
std::unique_ptr<PortSource> NewPortSource(Config cfg);

// Opens the port at once at 9600 baud and fails when it cannot; the source
// then reconnects like any other but reports no states.
base::Expected<std::unique_ptr<PortSource>> OpenSerialPort(const std::string& port);

// Opens a serial port at the given speed, 8 data bits, no parity, 1 stop bit.
base::Expected<std::shared_ptr<Port>> OpenPort(const std::string& name, int baud);

// The system's serial ports, in the order the system lists them.
base::Expected<std::vector<std::string>> ListPorts();

}  // namespace scanner
