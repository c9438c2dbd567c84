// A cancellable context with an optional deadline, shared by everything a
// run starts: one cancel ends every wait that watches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A callback registration; destroying it removes the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Release();

   private:
    friend class Context;
    struct State;
    Registration(std::shared_ptr<State> st, std::uint64_t id);
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A context that never ends by itself (it can still be cancelled).
  static Context Background();
  // A child: ends when the parent ends or Cancel is called.
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context and its children; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // Ok while running, else the error.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;

  void Wait() const;
  // Waits at most d; true when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends, at once (on this thread) when it
  // already has. fn runs on whichever thread ends the context and must not
  // wait on anything. Keep the registration alive as long as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> st) : state_(std::move(st)) {}
  std::shared_ptr<State> state_;
  friend struct Registration::State;
};

}  // namespace base
