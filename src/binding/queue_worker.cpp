// A test program that shares one queue file with others, as the tray station
// and a console session do: it either queues bindings (the cloud out of
// reach) or replays the queue to a cloud, until it is killed or told to
// stop. The process tests run several at once and kill them at random
// moments. It waits for a byte on standard input before it begins.
//
//   binding_queue_worker queue <queue file> <journal> <serial prefix> <count>
//     Queues count bindings (0: until killed) for the serials <prefix>0,
//     <prefix>1, ...; notes "queued <serial>" in the journal once each is
//     saved.
//   binding_queue_worker replay <endpoint> <queue file>
//     Replays the queue, pass after pass, until its standard input ends.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "binding/client.h"

namespace {

// The cloud out of reach: every request goes unanswered, so each binding is
// queued.
class Unreachable final : public binding::HttpClient {
 public:
  base::Expected<binding::HttpResponse> Do(const base::Context&, const binding::HttpRequest&) override {
    return base::Fail(base::Error::Msg("cloud out of reach").With(binding::ErrNoAnswer));
  }
};

int queueBindings(const std::string& queue, const std::string& journal_path, const std::string& prefix, long count) {
  std::FILE* journal = std::fopen(journal_path.c_str(), "ab");
  auto c = binding::NewClient("http://cloud.invalid", "", "0.10.1", queue, {}, std::make_shared<Unreachable>());
  if (journal == nullptr || !c) return 3;
  if (std::getchar() == EOF) return 0;  // the test ended without needing this worker
  for (long i = 0; count == 0 || i < count; ++i) {
    std::string serial = fmt::format("{}{}", prefix, i);
    binding::Result r =
        (*c)->Submit("worker", serial, fmt::format("RX-{}", serial), "12345678901", "", "", base::Now());
    if (!r.Saved()) return 4;
    std::fputs(fmt::format("queued {}\n", serial).c_str(), journal);
    std::fflush(journal);
  }
  std::fclose(journal);
  return 0;
}

int replay(const std::string& endpoint, const std::string& queue) {
  auto c = binding::NewClient(endpoint, "", "0.10.1", queue, std::chrono::hours(1));
  if (!c) return 3;
  if (std::getchar() == EOF) return 0;
  // The replay task only removes what a cut-short rewrite left (its first
  // pass is an hour away); the passes run here, one after another, so that
  // the end of the input ends them between two passes rather than cutting
  // a request short (which would leave its line to be sent again).
  (*c)->Start();
  std::atomic<bool> done{false};
  std::thread input([&] {
    while (std::getchar() != EOF) {
    }
    done = true;
  });
  while (!done) {
    if ((*c)->Drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  input.join();
  (*c)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // What the passes say (another program replaying, a line refused) is for
  // a station's log, not the test's output.
  if (!std::getenv("QUEUE_WORKER_LOG")) base::SetLogOutput([](std::string_view) {});
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "queue" && argc == 6) return queueBindings(argv[2], argv[3], argv[4], std::atol(argv[5]));
  if (mode == "replay" && argc == 4) return replay(argv[2], argv[3]);
  return 2;
}
