// An in-memory port for the source tests: the test feeds bytes, ends the
// stream or fails it; Close wakes a waiting read, as a real port does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "scanner/source.h"

namespace scanner::testing {

class FakePort : public Port {
 public:
  void Feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_ += bytes;
    cv_.notify_all();
  }
  void Hangup() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    err_ = std::move(text);
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  base::Expected<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !data_.empty() || eof_ || err_; });
    if (closed_) return base::Fail(base::ErrClosed);
    if (!data_.empty()) {
      std::size_t n = std::min(buf.size(), data_.size());
      data_.copy(buf.data(), n);
      data_.erase(0, n);
      return n;
    }
    if (err_) return base::Fail(base::Error::Msg(*err_));
    return 0;
  }
  base::Status Write(std::string_view) override { return {}; }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool eof_ = false;
  std::optional<std::string> err_;
  bool closed_ = false;
};

}  // namespace scanner::testing
