// The subscriber set: one bounded queue of frames per open page.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"

namespace station {

// A frame is encoded once and shared by every page's queue.
using SharedFrame = std::shared_ptr<const std::string>;
using FrameQueue = base::Channel<SharedFrame>;

inline constexpr std::size_t kQueueFrames = 64;

class Bus {
 public:
  // Offers the frame to every queue without waiting; a full queue loses it.
  void Publish(const SharedFrame& f);
  // A new queue holding the snapshot's frames, added under the bus lock so
  // that no published frame falls between the snapshot and the queue.
  std::shared_ptr<FrameQueue> Subscribe(const std::function<std::vector<SharedFrame>()>& snapshot);
  void Unsubscribe(const std::shared_ptr<FrameQueue>& q);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FrameQueue>> subs_;
};

}  // namespace station
