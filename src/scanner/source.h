// Scan sources: where the station's scanned lines come from.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"

namespace scanner {

// A stream of scanned lines.
class Source {
 public:
  virtual ~Source() = default;
  // The lines, each trimmed and never empty, for receiving only. Closed when
  // the source ends; a receiver still gets what was handed over before.
  virtual base::Channel<std::string>& Scans() = 0;
  // Stops the source. Safe from any thread and more than once.
  virtual base::Status Close() = 0;
};

// A byte stream a source reads from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Waits for at least one byte and returns how many were read; 0 at the end
  // of the stream; ErrClosed once Close was called.
  virtual base::Expected<std::size_t> Read(std::span<char> buf) = 0;
  // Ends the stream and releases it: a Read waiting on another thread
  // returns. Safe from any thread and more than once.
  virtual base::Status Close() = 0;
};

// An open serial port.
class Port : public Reader {
 public:
  virtual base::Status Write(std::string_view data) = 0;
};

}  // namespace scanner
