#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// The process's timers and the thread that runs them. Timers are armed from
// everywhere (every context with a deadline), so the service is the
// program's own: a function-local static, made by the first timer, whose
// owner ends and joins the thread when the program exits (static objects go
// in the reverse order of their making, so whatever was made before the
// first timer is still there while the thread ends). The queue itself is
// never freed: a timer may still be stopped by a static destructor that
// runs after the thread has been joined.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();
    static threadOwner owner(*service);
    return *service;
  }

  std::uint64_t Add(std::chrono::nanoseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++next_id_;
    auto when = Clock::now() + delay;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn)).first;
    index_.emplace(id, it);
    if (queue_.begin() == it) cv_.notify_one();
    return id;
  }

  bool Stop(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto found = index_.find(id);
    if (found != index_.end()) {
      queue_.erase(found->second);
      index_.erase(found);
      return true;
    }
    // Running right now on the timer thread: wait unless we are that thread.
    if (running_ == id && std::this_thread::get_id() != thread_id_) {
      done_cv_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

  bool Active(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return index_.count(id) != 0;
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  using Queue = std::map<Key, std::function<void()>>;

  // Joins the timer thread at the program's exit, after the callback under
  // way; the timers still pending then never run.
  struct threadOwner {
    TimerService& service;
    explicit threadOwner(TimerService& s) : service(s) {}
    threadOwner(const threadOwner&) = delete;
    threadOwner& operator=(const threadOwner&) = delete;
    ~threadOwner() { service.End(); }
  };

  TimerService() {
    std::lock_guard lock(mu_);  // thread_id_ is read under it
    thread_ = std::thread([this] { Loop(); });
    thread_id_ = thread_.get_id();
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    // A program that exits from a timer callback ends on this thread.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ended_) return;
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first.first > Clock::now()) {
        // A copy: the entry may be stopped and freed while we wait.
        Clock::time_point when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::uint64_t id = first->first.second;
      std::function<void()> fn = std::move(first->second);
      queue_.erase(first);
      index_.erase(id);
      running_ = id;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  Queue queue_;
  std::map<std::uint64_t, Queue::iterator> index_;
  std::uint64_t next_id_ = 0;
  std::uint64_t running_ = 0;
  bool ended_ = false;
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace

Timer::Timer(std::chrono::nanoseconds delay, std::function<void()> fn)
    : id_(TimerService::Get().Add(delay, std::move(fn))) {}

Timer::Timer(Timer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool stopped = TimerService::Get().Stop(id_);
  id_ = 0;
  return stopped;
}

void Timer::Reset(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Stop();
  id_ = TimerService::Get().Add(delay, std::move(fn));
}

bool Timer::Active() const { return id_ != 0 && TimerService::Get().Active(id_); }

}  // namespace base
