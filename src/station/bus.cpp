/*
 * Copies each published frame pointer to the subscribed queues, with one mutex guarding the list.
 */
#include "station/bus.h"

#include <algorithm>

namespace station {

void Bus::Publish(const SharedFrame& f) {
  std::lock_guard lock(mu_);
  for (const auto& q : subs_) q->TrySend(f);
}

std::shared_ptr<FrameQueue> Bus::Subscribe(const std::function<std::vector<SharedFrame>()>& snapshot) {
  auto q = std::make_shared<FrameQueue>(kQueueFrames);
  std::lock_guard lock(mu_);
  // snapshot runs with the lock held, so it must not call this bus: the mutex is not recursive.
  for (auto& f : snapshot()) q->TrySend(std::move(f));
  subs_.push_back(q);
  return q;
}

void Bus::Unsubscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard lock(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), q), subs_.end());
}

std::size_t Bus::Size() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace station
