// Requests per second the mock answers with 8 concurrent clients, each on a
// kept connection, alternating a binding POST and a lookup GET.
#include <atomic>
#include <thread>

#include "bench_util.h"
#include "binding/mock_process_test_util.h"

using bench::Clock;

// Exit status is 1 only when the mock does not start; unexpected answers are just printed.
int main() {
  auto mock = binding::testing::MockProcess::Start(PELLION_MOCK_PATH);
  if (!mock) return 1;
  constexpr int kClients = 8;
  constexpr auto kRun = std::chrono::seconds(3);
  std::atomic<long> requests{0}, errors{0};
  std::vector<std::vector<std::string>> serials;
  // Each client gets a list built from its own letter, 'A' to 'H', made before the clock starts so
  // that it costs no measured time.
  for (int c = 0; c < kClients; ++c) serials.push_back(bench::Serials(static_cast<char>('A' + c), 50000));
  std::vector<std::thread> clients;
  auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      CURL* get = curl_easy_init();
      bench::BarePost post;
      long n = 0, bad = 0;
      // A client stops at the deadline or when its list runs out, whichever comes first.
      for (std::size_t i = 0; i < serials[c].size() && Clock::now() - start < kRun; ++i) {
        const std::string& s = serials[c][i];
        std::string body =
            fmt::format(R"({{"serial":"{}","rx_number":"RX1","ndc":"12345678901","sig":"","lang":"en",)"
                        R"("paired_at":"2025-03-04T09:15:02-05:00","station_id":"bench","agent_version":"0.10.1"}})",
                        s);
        bad += post.Post(mock->URL() + "/api/bindings", body) != 201;
        // The GET asks for the serial just posted, so it must follow the POST to expect a 200.
        std::string url = mock->URL() + "/api/bindings/lookup?serial=" + s;
        curl_easy_setopt(get, CURLOPT_URL, url.c_str());
        curl_easy_setopt(get, CURLOPT_NOSIGNAL, 1L);
        // Discards the body; returning less than a * b would make curl fail the transfer.
        curl_easy_setopt(
            get, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
        // Stays 0 when the transfer fails, which then counts as an unexpected answer.
        long status = 0;
        if (curl_easy_perform(get) == CURLE_OK) curl_easy_getinfo(get, CURLINFO_RESPONSE_CODE, &status);
        bad += status != 200;
        n += 2;
      }
      curl_easy_cleanup(get);
      requests += n;
      errors += bad;
    });
  }
  for (auto& t : clients) t.join();
  // Taken after the joins, so requests finishing past the three seconds are matched by their time.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("mock: {} clients, {} requests in {:.2f} s = {:.0f} requests/s (unexpected answers: {})\n", kClients,
             requests.load(), secs, requests / secs, errors.load());
  return 0;
}
