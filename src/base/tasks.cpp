#include "base/tasks.h"

#include <utility>

namespace base {

TaskGroup::TaskGroup() : TaskGroup(Context::Background()) {}

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::WithCancel(parent)) {
  // Both ways round: a stop request ends the context, and the context ending
  // (its parent ended) requests stop. Each side ignores the second call.
  stop_ends_ctx_.emplace(stop_.get_token(), CancelCtx{ctx_});
  ctx_ends_stop_ = ctx_.OnDone([stop = stop_]() mutable { stop.request_stop(); });
}

TaskGroup::~TaskGroup() {
  Stop();
  Join();
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) return false;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), ctx = ctx_, done]() mutable {
                          fn(ctx);
                          done->store(true);
                        }),
                        done});
  return true;
}

bool TaskGroup::Go(const Context& within, std::function<void(const Context&)> fn) {
  Context both = Context::WithCancel(within);
  return Go([both, fn = std::move(fn)](const Context& group) mutable {
    auto groupEnds = group.OnDone([both] { both.Cancel(); });
    fn(both);
  });
}

void TaskGroup::Stop() { stop_.request_stop(); }

void TaskGroup::Join() {
  for (;;) {
    std::jthread last;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      last = std::move(tasks_.back().thread);
      tasks_.pop_back();
    }
    // Outside mu_: the task may still start another one while it ends.
    last.join();
  }
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace base
