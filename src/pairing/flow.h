// The two-scan flow: fill label, then the serial on the vial's sticker. Reads
// a scan source until it ends, feeds the engine, and runs the three
// consumers of its queues.
#pragma once

#include <functional>
#include <string>

#include "base/channel.h"
#include "base/duration.h"
#include "base/tasks.h"
#include "base/time.h"
#include "classify/classify.h"
#include "pairing/engine.h"

namespace pairing {

// What the flow hands to the rest of the station. Every member may be left
// empty: the flow then only logs.
struct Hooks {
  // Hands one pair to the cloud client and reports the outcome; called on
  // the pairs consumer, one pair at a time, in pairing order.
  std::function<void(const Pair&)> submitPair;
  // The armed-release check: true when the station flow took the scan.
  std::function<bool(const classify::Scan&)> armedScan;
  // Station-screen publishers.
  std::function<void()> uiReady;
  std::function<void(const classify::FillData&, bool replaced, base::Time deadline)> uiFillPending;
  std::function<void()> uiOutOfOrder;
  std::function<void(const classify::FillData&)> uiLabelExpired;
};

// Unknown scans are logged up to this many bytes.
inline constexpr std::size_t kUnknownScanLogMax = 48;

class TwoScanFlow {
 public:
  // Clamps expiry into the safe window (logging when it had to) and creates
  // the engine.
  TwoScanFlow(base::Duration expiry, Hooks hooks, NowFunc now = {}, AfterFunc after = {});
  ~TwoScanFlow();
  TwoScanFlow(const TwoScanFlow&) = delete;
  TwoScanFlow& operator=(const TwoScanFlow&) = delete;

  Engine& engine() { return engine_; }

  // The station screen's cancel request: drops the waiting label and shows
  // the ready screen; false when no label waited.
  bool CancelPending();

  // Starts the consumers, shows the ready screen, and handles every scan
  // until the channel closes. Then closes the engine and returns once every
  // pair made before has been submitted.
  void Run(base::Channel<std::string>& scans);

 private:
  void handle(const std::string& line);
  void consumePairs();
  void consumeDupes();
  void consumeExpiries();

  Hooks hooks_;
  Engine engine_;
  // The three consumers; each ends when the engine closes its queue, after
  // handling what the queue still held.
  base::TaskGroup consumers_;
};

}  // namespace pairing
