// A bounded first-in first-out queue with close. Senders wait while it is
// full; with capacity 0 a send waits until a receiver has taken the item.
// Receivers drain what is left after Close and then see the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : st_(std::make_shared<Shared>()), capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (or for a receiver, with capacity 0). False when the
  // channel is closed.
  bool Send(T value) { return SendImpl(std::move(value), nullptr); }
  // As Send, but gives up when ctx ends; false then too.
  bool Send(T value, const Context& ctx) { return SendImpl(std::move(value), &ctx); }

  // Never waits: false when full or closed. With capacity 0 it succeeds only
  // when a receiver is waiting.
  bool TrySend(T value) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return false;
    if (capacity_ == 0 ? st_->waiting_receivers <= st_->items.size() : st_->items.size() >= capacity_) return false;
    Push(std::move(value));
    return true;
  }

  // The next item; nullopt once closed and drained.
  std::optional<T> Receive() { return ReceiveImpl(nullptr, std::nullopt); }
  // nullopt also when ctx ends first.
  std::optional<T> Receive(const Context& ctx) { return ReceiveImpl(&ctx, std::nullopt); }
  std::optional<T> ReceiveFor(std::chrono::nanoseconds d) {
    return ReceiveImpl(nullptr, std::chrono::steady_clock::now() + d);
  }
  std::optional<T> ReceiveUntil(const Context& ctx, std::chrono::steady_clock::time_point t) {
    return ReceiveImpl(&ctx, t);
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    return Pop();
  }

  void Close() {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::uint64_t, T>> items;
    std::uint64_t pushed = 0;  // sequence of the next item
    std::size_t waiting_receivers = 0;
    bool closed = false;
  };

  std::uint64_t Push(T value) {
    std::uint64_t seq = st_->pushed++;
    st_->items.emplace_back(seq, std::move(value));
    st_->cv.notify_all();
    return seq;
  }

  T Pop() {
    T v = std::move(st_->items.front().second);
    st_->items.pop_front();
    st_->cv.notify_all();
    return v;
  }

  Context::Registration Watch(const Context* ctx) {
    if (ctx == nullptr) return {};
    return ctx->OnDone([st = st_] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
  }

  bool SendImpl(T value, const Context* ctx) {
    auto reg = Watch(ctx);
    std::unique_lock lock(st_->mu);
    auto stop = [&] { return st_->closed || (ctx && ctx->Done()); };
    if (capacity_ > 0) {
      st_->cv.wait(lock, [&] { return stop() || st_->items.size() < capacity_; });
      if (stop()) return false;
      Push(std::move(value));
      return true;
    }
    if (stop()) return false;
    std::uint64_t seq = Push(std::move(value));
    auto taken = [&] { return !Contains(seq); };
    st_->cv.wait(lock, [&] { return taken() || stop(); });
    if (taken()) return true;
    // Not taken: withdraw the item.
    for (auto it = st_->items.begin(); it != st_->items.end(); ++it) {
      if (it->first == seq) {
        st_->items.erase(it);
        break;
      }
    }
    return false;
  }

  bool Contains(std::uint64_t seq) const {
    for (const auto& item : st_->items)
      if (item.first == seq) return true;
    return false;
  }

  std::optional<T> ReceiveImpl(const Context* ctx, std::optional<std::chrono::steady_clock::time_point> until) {
    auto reg = Watch(ctx);
    std::unique_lock lock(st_->mu);
    ++st_->waiting_receivers;
    st_->cv.notify_all();
    auto ready = [&] { return !st_->items.empty() || st_->closed || (ctx && ctx->Done()); };
    if (until) {
      st_->cv.wait_until(lock, *until, ready);
    } else {
      st_->cv.wait(lock, ready);
    }
    --st_->waiting_receivers;
    if (ctx && ctx->Done()) return std::nullopt;
    if (st_->items.empty()) return std::nullopt;
    return Pop();
  }

  std::shared_ptr<Shared> st_;
  std::size_t capacity_;
};

}  // namespace base
