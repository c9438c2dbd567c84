// The benchmarks' HTTP client: the real one, with the time spent in its
// requests added up (reset it under mu between measurements).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "binding/http.h"

namespace bench {

class TimedHttp : public binding::HttpClient {
 public:
  explicit TimedHttp(std::shared_ptr<binding::HttpClient> h) : h_(std::move(h)) {}
  base::Expected<binding::HttpResponse> Do(const base::Context& ctx, const binding::HttpRequest& req) override {
    auto t0 = std::chrono::steady_clock::now();
    auto r = h_->Do(ctx, req);
    std::lock_guard lock(mu);
    spent += std::chrono::steady_clock::now() - t0;
    return r;
  }
  std::mutex mu;
  std::chrono::steady_clock::duration spent{};

 private:
  std::shared_ptr<binding::HttpClient> h_;
};

}  // namespace bench
