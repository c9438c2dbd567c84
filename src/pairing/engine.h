// The pairing engine of the two-scan flow: one fill label waits for the
// serial on its sticker, pairs with it, and clears itself when no sticker
// follows in time. A serial pairs once per run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/duration.h"
#include "base/time.h"
#include "classify/classify.h"

namespace pairing {

// A fill label and the serial scanned for it.
struct Pair {
  std::string Serial;  // normalized
  classify::FillData Fill;
  base::Time PairedAt;  // engine clock, local time
};

enum class FeedResult {
  Ignored = 0,    // engine closed, or neither a fill label nor a serial
  Pending = 1,    // a label now waits; none waited before
  Replaced = 2,   // a label now waits and replaced the one that waited
  Paired = 3,     // the serial met the waiting label; the pair was sent
  NoFill = 4,     // a serial with no label waiting; nothing changed
  Duplicate = 5,  // the serial was paired before in this run; sent on Dupes
};

// A scheduled call that can be called off.
class Timer {
 public:
  virtual ~Timer() = default;  // stops the call; waits for it if it is running elsewhere
  virtual bool Stop() = 0;     // true when the call had not happened yet
};

using NowFunc = std::function<base::Time()>;
using AfterFunc = std::function<std::unique_ptr<Timer>(base::Duration, std::function<void()>)>;

inline constexpr base::Duration kDefaultExpiry = std::chrono::seconds(30);
inline constexpr base::Duration kMinExpiry = std::chrono::seconds(10);
inline constexpr base::Duration kMaxExpiry = std::chrono::seconds(60);
inline constexpr std::size_t kQueueCapacity = 128;

// The expiry inside the safe window: 0 or less is the default (not an
// adjustment); below 10s or above 60s is moved to the nearer edge.
std::pair<base::Duration, bool> Clamp(base::Duration d);

struct PendingLabel {
  classify::FillData Fill;
  base::Time Deadline;
};

class Engine {
 public:
  // now and after default to the system clock and real one-shot timers.
  explicit Engine(base::Duration expiry, NowFunc now = {}, AfterFunc after = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // kind and values as Classify gives them.
  FeedResult Feed(classify::Kind kind, const std::string& serial, const std::optional<classify::FillData>& fill);
  FeedResult Feed(const classify::Scan& scan) { return Feed(scan.kind, scan.serial, scan.fill); }

  std::optional<PendingLabel> Pending() const;
  // Drops the waiting label; false when none waited or the engine is closed.
  bool Cancel();
  // Lets the serial pair again (it was unlinked, released or voided).
  void Forget(const std::string& serial);
  // Ends the engine and closes the three queues; what they hold stays
  // receivable.
  void Close();

  base::Duration Expiry() const { return expiry_; }
  // For receiving only.
  base::Channel<Pair>& Pairs() { return pairs_; }
  base::Channel<std::string>& Dupes() { return dupes_; }
  base::Channel<classify::FillData>& Expiries() { return expiries_; }

 private:
  struct Waiting {
    classify::FillData fill;
    base::Time at;
    base::Time deadline;
    std::uint64_t gen;
  };

  void expire(std::uint64_t gen);

  const base::Duration expiry_;
  NowFunc now_;
  AfterFunc after_;

  mutable std::mutex mu_;
  std::optional<Waiting> pending_;
  // Timers are stopped and destroyed only after mu_ is released: a timer
  // whose call is running waits for it, and that call takes mu_.
  std::unique_ptr<Timer> timer_;
  std::uint64_t gen_ = 0;
  std::set<std::string> paired_;
  bool closed_ = false;

  base::Channel<Pair> pairs_{kQueueCapacity};
  base::Channel<std::string> dupes_{kQueueCapacity};
  base::Channel<classify::FillData> expiries_{kQueueCapacity};
};

}  // namespace pairing
