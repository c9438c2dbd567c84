// The console release and batch-void session: the operator places a returned
// vial on the reader, the station reads its chip, shows what the serial is
// bound to, and releases, re-binds, voids or skips it on the operator's word.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "console/blank.h"
#include "nfc/tag.h"
#include "scanner/source.h"

namespace agent {

// Operator lines from the keyboard (trimmed, empty ones included) and codes
// from the barcode scanner (as scanned), merged on one queue.
class operatorInput {
 public:
  // Either may be null. The keyboard is closed by Close; the scan source is
  // only read.
  operatorInput(std::shared_ptr<scanner::Reader> keyboard, scanner::Source* scans);
  ~operatorInput();  // Close, then waits for the readers
  operatorInput(const operatorInput&) = delete;
  operatorInput& operator=(const operatorInput&) = delete;

  // The next line; nothing when ctx has ended, or when both readers have
  // stopped and no line is pending.
  std::optional<std::string> Next(const base::Context& ctx);
  // Tells the readers to stop forwarding. Safe to call more than once.
  void Close();

 private:
  void readerStopped();

  std::shared_ptr<scanner::Reader> keyboard_;
  base::Channel<std::string> lines_{0};
  base::Context stop_;
  std::atomic<int> running_{0};
  std::thread keys_task_;
  std::thread scans_task_;
};

struct releaseConfig {
  operatorInput& input;
  binding::Client& client;
  nfc::Tag& tag;
  std::string station;
  base::Duration chipTimeout = kDefaultChipTimeout;
  bool batch = false;
  std::string reason;              // a preset reason code, or empty
  std::ostream* output = nullptr;  // standard output when null
};

struct tally {
  int released = 0;
  int rebound = 0;
  int voided = 0;
  int refused = 0;
  int skipped = 0;
  int queued = 0;
  friend bool operator==(const tally&, const tally&) = default;
};

// The whole session, until a quit word, the end of input or ctx's end; then
// the summary. Returns the counts.
tally runReleaseMode(const base::Context& ctx, const releaseConfig& cfg);

// "q", "quit" or "exit", trimmed, any case.
bool isQuit(std::string_view line);
// "-" for a zero time, else the local "YYYY-MM-DD HH:MM".
std::string filledAt(const base::Time& t);

}  // namespace agent
