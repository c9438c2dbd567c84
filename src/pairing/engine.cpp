#include "pairing/engine.h"

#include "base/timer.h"

namespace pairing {
namespace {

class RealTimer : public Timer {
 public:
  RealTimer(base::Duration d, std::function<void()> fn) : timer_(d, std::move(fn)) {}
  bool Stop() override { return timer_.Stop(); }

 private:
  base::Timer timer_;
};

// Stops a timer that was taken out of the engine, outside its lock.
void discard(std::unique_ptr<Timer> t) {
  if (t) t->Stop();
}

}  // namespace

std::pair<base::Duration, bool> Clamp(base::Duration d) {
  if (d <= base::Duration::zero()) return {kDefaultExpiry, false};
  if (d < kMinExpiry) return {kMinExpiry, true};
  if (d > kMaxExpiry) return {kMaxExpiry, true};
  return {d, false};
}

Engine::Engine(base::Duration expiry, NowFunc now, AfterFunc after)
    : expiry_(Clamp(expiry).first), now_(std::move(now)), after_(std::move(after)) {
  if (!now_) now_ = [] { return base::Now(); };
  if (!after_) {
    after_ = [](base::Duration d, std::function<void()> fn) -> std::unique_ptr<Timer> {
      return std::make_unique<RealTimer>(d, std::move(fn));
    };
  }
}

Engine::~Engine() { Close(); }

FeedResult Engine::Feed(classify::Kind kind, const std::string& serial, const std::optional<classify::FillData>& fill) {
  std::unique_ptr<Timer> stale;
  FeedResult result = FeedResult::Ignored;
  {
    std::lock_guard lock(mu_);
    if (closed_) return FeedResult::Ignored;
    if (kind == classify::Kind::Fill && fill) {
      bool replacing = pending_.has_value();
      stale = std::move(timer_);
      ++gen_;
      base::Time t = now_();
      base::Time deadline = t;
      deadline.instant += expiry_;
      pending_ = Waiting{*fill, t, deadline, gen_};
      timer_ = after_(expiry_, [this, gen = gen_] { expire(gen); });
      result = replacing ? FeedResult::Replaced : FeedResult::Pending;
    } else if (kind == classify::Kind::Serial) {
      // A repeated serial is refused before anything else, so a waiting
      // label is not used up by it.
      if (paired_.contains(serial)) {
        dupes_.Send(serial);
        result = FeedResult::Duplicate;
      } else if (!pending_) {
        result = FeedResult::NoFill;
      } else {
        classify::FillData label = std::move(pending_->fill);
        pending_.reset();
        stale = std::move(timer_);
        paired_.insert(serial);
        pairs_.Send(Pair{serial, std::move(label), now_()});
        result = FeedResult::Paired;
      }
    }
  }
  discard(std::move(stale));
  return result;
}

void Engine::expire(std::uint64_t gen) {
  std::unique_ptr<Timer> self;
  {
    std::lock_guard lock(mu_);
    // A late call for a label that was replaced, paired or cancelled does
    // nothing.
    if (closed_ || !pending_ || pending_->gen != gen) return;
    classify::FillData label = std::move(pending_->fill);
    pending_.reset();
    self = std::move(timer_);
    // The notice is worth less than never blocking the timer: it is dropped
    // when the queue is full. Offering it under the lock (it never waits)
    // keeps the engine alive for it: Close cannot finish in between.
    expiries_.TrySend(std::move(label));
  }
  // self is the timer now calling us: stopping it from its own call returns
  // at once.
  discard(std::move(self));
}

std::optional<PendingLabel> Engine::Pending() const {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  return PendingLabel{pending_->fill, pending_->deadline};
}

bool Engine::Cancel() {
  std::unique_ptr<Timer> stale;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !pending_) return false;
    pending_.reset();
    stale = std::move(timer_);
  }
  discard(std::move(stale));
  return true;
}

void Engine::Forget(const std::string& serial) {
  std::lock_guard lock(mu_);
  paired_.erase(serial);
}

void Engine::Close() {
  std::unique_ptr<Timer> stale;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stale = std::move(timer_);
    pending_.reset();
    pairs_.Close();
    dupes_.Close();
    expiries_.Close();
  }
  discard(std::move(stale));
}

}  // namespace pairing
