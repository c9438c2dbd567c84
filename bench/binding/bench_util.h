// Shared pieces of the cloud benchmarks: valid serials, percentiles and a bare
// libcurl POST to compare against.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "serialcode/serialcode.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// n valid serials whose bodies start with `prefix` (one letter).
inline std::vector<std::string> Serials(char prefix, std::size_t n) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < n; ++i) {
    std::string body = fmt::format("{}{:06}", prefix, i);
    if (auto c = serialcode::CheckCharacter(body)) out.push_back(body + *c);
  }
  return out;
}

inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One persistent easy handle, as a program that just POSTs would use it.
class BarePost {
 public:
  BarePost() : h_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-key");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~BarePost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  BarePost(const BarePost&) = delete;
  BarePost& operator=(const BarePost&) = delete;

  // The status, or 0 without an answer.
  long Post(const std::string& url, const std::string& body) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(
        h_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
};

}  // namespace bench
