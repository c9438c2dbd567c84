// The console release and batch-void session: the operator places a returned
// vial on the reader, the station reads its chip, shows what the serial is
// bound to, and releases, re-binds, voids or skips it on the operator's word.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/tasks.h"
#include "base/time.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "console/blank.h"
#include "nfc/tag.h"
#include "scanner/source.h"

namespace agent {

// Operator lines from the keyboard (trimmed, empty ones included) and codes
// from the barcode scanner (as scanned), merged on one queue. The readers
// queue a line as soon as it is read, so that what the operator typed ahead of
// a question can be told from an answer typed after it (Discard).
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
  // Drops every line that has arrived so far and returns how many. Called
  // just before a question is shown, it leaves only answers typed once it
  // is. A line has arrived once the keyboard reader has taken it from the
  // stream: the lines of one read are all queued before Discard looks.
  int Discard(const base::Context& ctx);
  // How many lines are queued and not taken yet.
  std::size_t Waiting();
  // Tells the readers to stop forwarding. Safe to call more than once.
  void Close();

 private:
  class KeyboardStream;

  // Queues a line, waiting while the queue is full; false once stopped.
  bool put(std::string line);
  void setReading(bool reading);
  void readerStopped(bool keyboard);

  std::shared_ptr<scanner::Reader> keyboard_;
  std::mutex mu_;
  std::condition_variable changed_;
  // The two readers; Close stops them, the destructor waits for them.
  base::TaskGroup readers_;
  const base::Context stop_ = readers_.Ctx();
  base::Context::Registration stop_watch_;
  std::deque<std::string> lines_;  // guarded by mu_
  int running_ = 0;                // readers still forwarding; guarded by mu_
  bool keyboard_reading_ = false;  // the keyboard reader is in a read, every earlier line queued; guarded by mu_
  bool keyboard_stopped_ = false;  // guarded by mu_
};

struct releaseConfig {
  Screen& screen;  // the do-nothing one without a station screen
  ReaderFlags& reader;
  operatorInput& input;
  binding::Client& client;
  nfc::Tag& tag;
  std::string station;
  base::Duration chipTimeout = kDefaultChipTimeout;
  bool batch = false;
  std::optional<binding::Reason> reason;  // a preset reason, or none
  std::ostream* output = nullptr;         // standard output when null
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
