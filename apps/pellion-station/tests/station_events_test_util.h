// The station page's event stream as a test reads it: every record the
// station server sends, decoded, with waits for the ones a test expects.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::testing {

// The station page's event stream, read on a task of its own.
class StationEvents {
 public:
  explicit StationEvents(int port, std::chrono::seconds wait = std::chrono::seconds(20))
      : http_("127.0.0.1", port), wait_(wait) {
    http_.set_read_timeout(std::chrono::seconds(120));  // the stream is quiet between records
    task_ = std::thread([this] {
      std::string buf;
      http_.Get("/events", [&](const char* data, size_t n) {
        buf.append(data, n);
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (!line.starts_with("data: ")) continue;
          std::lock_guard lock(mu_);
          records_.push_back(nlohmann::json::parse(line.substr(6)));
          cv_.notify_all();
        }
        std::lock_guard lock(mu_);
        return !stop_;
      });
    });
  }
  ~StationEvents() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    http_.stop();
    task_.join();
  }
  // The n-th record (from 1) of that type that satisfies pred.
  std::optional<nlohmann::json> Await(const std::string& type, const std::function<bool(const nlohmann::json&)>& pred,
                                      int n = 1) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, wait_, [&] {
      int seen = 0;
      for (const auto& r : records_) {
        if (r["type"] == type && pred(r) && ++seen == n) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<nlohmann::json> State(const std::string& state, int n = 1) {
    return Await(
        "state", [&](const nlohmann::json& r) { return r["state"] == state; }, n);
  }
  std::vector<nlohmann::json> All(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      if (r["type"] == type) out.push_back(r);
    }
    return out;
  }

 private:
  httplib::Client http_;
  std::chrono::seconds wait_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> records_;
  bool stop_ = false;
};

}  // namespace agent::testing
