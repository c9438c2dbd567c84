// The agent's side of the heartbeat: the report it sends (read from the
// station server and from two reader flags that the chip-handling code
// keeps), and the start of the sender with its work-mode watch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "heartbeat/heartbeat.h"

namespace agent {

// Reader flags, both true when the program starts.
// noteReader: present when there was no error, absent for "no PC/SC reader
// found", unchanged for any other error.
void noteReader(const std::optional<base::Error>& err);
void noteReader(const base::Status& st);
void noteReaderDown();
void noteReaderExpected(bool value);
void noteReaderPresent(bool value);

// None when the reader is neither present nor expected; otherwise whether it
// is present.
std::optional<bool> readerHealth();
// False only while the station screen shows the scanner as "waiting".
bool scannerUsable();

// What every beat reports; fallbackMode stands in for the work mode when no
// station screen runs.
heartbeat::Report heartbeatReport(const std::string& fallbackMode);

// Creates and starts the sender (it beats until ctx ends), and pings it when
// the station screen's work mode changes. The caller keeps the sender; the
// mode watch holds it only weakly.
std::shared_ptr<heartbeat::Sender> startHeartbeat(const base::Context& ctx, const std::string& endpoint,
                                                  const std::string& apiKey, const std::string& station,
                                                  const std::string& mode);

}  // namespace agent
