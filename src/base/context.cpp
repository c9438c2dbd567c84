/*
 * Keeps each context as shared state that ends once, through Finish, whether by a cancel, by its
 * deadline timer or by its parent. Waiters sleep on the state's condition variable, while children
 * and other watchers hang on its callback map. A child's registration keeps the parent's state
 * alive, but the parent's callback holds the child only weakly, so the two form no ownership
 * cycle.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/timer.h"

namespace base {

struct Context::Registration::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Null until done is set. It points at the kind given to Finish, which must therefore outlive
  // the state.
  const ErrorKind* reason = nullptr;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::optional<Clock::time_point> deadline;
  Registration parent_link;  // removes our callback from the parent
  Timer deadline_timer;

  void Finish(const ErrorKind& why) {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      // Taken under the lock but run after it is released: a callback may drop a registration on
      // this context, and Remove would deadlock on a held mutex. The map is ordered by id, so they
      // run in order of registration.
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    // Erases nothing once Finish has taken the callbacks.
    callbacks.erase(id);
  }
};

struct Context::State : Context::Registration::State {};

Context::Registration::Registration(std::shared_ptr<State> st, std::uint64_t id)
    : state_(std::move(st)), id_(id) {}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    st->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = st;
  // If the parent has already ended, this runs at once and the child is returned ended. The reason
  // can be read without the lock because it is set before any callback runs.
  st->parent_link = parent.OnDone([weak, parent_state = parent.state_.get()] {
    if (auto s = weak.lock()) s->Finish(*parent_state->reason);
  });
  return Context(st);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  auto& st = *child.state_;
  {
    std::lock_guard lock(st.mu);
    // An earlier inherited deadline already ends the child through its parent: with 5 s inherited
    // and 10 s asked for, 5 s stays and no timer is started.
    if (st.deadline && *st.deadline <= deadline) return child;
    st.deadline = deadline;
  }
  // The state owns the timer, so a strong pointer in its callback would keep the state alive until
  // the timer fired.
  std::weak_ptr<State> weak = child.state_;
  st.deadline_timer = Timer(deadline - Clock::now(), [weak] {
    if (auto s = weak.lock()) s->Finish(ErrDeadlineExceeded);
  });
  return child;
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { state_->Finish(ErrCanceled); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error(*state_->reason);
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      // Ids start at 1, because Release takes 0 to mean that nothing is registered.
      std::uint64_t id = ++state_->next_id;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace base
