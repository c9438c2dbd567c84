// Threads that belong to one owner. Every task of a group gets the group's
// context; the group's std::stop_source and that context end together (when
// Stop is called, when the parent context ends, or when the group goes), so
// a task reaches its end through whichever kind of wait it is in. The
// destructor stops the tasks and joins them, the newest first: no task
// outlives its group.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  // A group that ends only when stopped or destroyed.
  TaskGroup();
  // A group that also ends when parent ends.
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // Stop, then Join
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own with the group's context. Once the
  // group has stopped it starts nothing and returns false. Tasks that have
  // already returned are joined here, so a group that starts one task per
  // request does not grow.
  bool Go(std::function<void(const Context&)> fn);
  // As Go, with a context that also ends when within ends (a task started
  // for a run that may end before its owner does).
  bool Go(const Context& within, std::function<void(const Context&)> fn);

  // Ends the group's context and requests stop; returns at once.
  void Stop();
  bool Stopped() const { return stop_.stop_requested(); }
  // Joins every task, the newest first. Without Stop it waits for the tasks
  // to return by themselves. A task of the group must not call it.
  void Join();
  // Tasks started and not yet joined.
  std::size_t Size() const;

  const Context& Ctx() const { return ctx_; }
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct CancelCtx {
    Context ctx;
    void operator()() const { ctx.Cancel(); }
  };

  Context ctx_;
  std::stop_source stop_;
  std::optional<std::stop_callback<CancelCtx>> stop_ends_ctx_;
  Context::Registration ctx_ends_stop_;
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace base
