// The agent's side of the heartbeat: the report it sends (read from the
// station server and from two reader flags that the chip-handling code
// keeps), and the start of the sender with its work-mode watch.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "flow/screen.h"
#include "heartbeat/heartbeat.h"

namespace agent {

// The reader flags the heartbeat reports, both true when made. The run holds
// one and hands it to the parts that talk to the reader; any thread may note
// what it saw.
class ReaderFlags {
 public:
  // Present when there was no error, absent for "no PC/SC reader found",
  // unchanged for any other error.
  void noteReader(const std::optional<base::Error>& err);
  void noteReader(const base::Status& st);
  void noteReaderDown() { present_ = false; }
  void noteReaderExpected(bool value) { expected_ = value; }
  void noteReaderPresent(bool value) { present_ = value; }

  // None when the reader is neither present nor expected; otherwise whether
  // it is present.
  std::optional<bool> readerHealth() const;

 private:
  std::atomic<bool> present_{true};
  std::atomic<bool> expected_{true};
};

// False only while the station screen shows the scanner as "waiting".
bool scannerUsable(Screen& screen);

// What every beat reports; fallbackMode stands in for the work mode when no
// station screen runs.
heartbeat::Report heartbeatReport(Screen& screen, const ReaderFlags& reader, station::WorkMode fallbackMode);

// Creates and starts the sender (it beats until ctx ends), and pings it when
// the station screen's work mode changes. The caller keeps the sender, and
// the screen and the reader flags for as long as the sender beats; the mode
// watch holds the sender only weakly.
std::shared_ptr<heartbeat::Sender> startHeartbeat(const base::Context& ctx, Screen& screen, const ReaderFlags& reader,
                                                  const std::string& endpoint, const std::string& apiKey,
                                                  const std::string& station, station::WorkMode mode);

}  // namespace agent
