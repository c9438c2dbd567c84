// A test program that submits and drains bindings in a loop until it is
// killed: the durability test kills it at random moments and checks that no
// binding was lost. Each submission is noted in a journal before and after.
// It gets ready, then waits for a byte on standard input before it touches
// the queue, so the test can start the next worker while this one runs.
//
//   binding_crash_worker <endpoint> <queue file> <journal> <first index> <seed>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/time.h"
#include "binding/client.h"
#include "serialcode/serialcode.h"

namespace {

// The index-th serial of a run: a body from the index, plus its check
// character (bodies without one are skipped by the caller).
std::optional<std::string> SerialFor(long index) {
  std::string body = fmt::format("W{:06}", index % 1000000);
  auto c = serialcode::CheckCharacter(body);
  if (!c) return std::nullopt;
  return body + *c;
}

// The network of a station on a poor line: one request in four gets no
// answer, so drains stop part-way and rewrite the queue with what is left.
class Flaky final : public binding::HttpClient {
 public:
  explicit Flaky(unsigned seed) : real_(binding::NewHttpClient()), rng_(seed) {}
  base::Expected<binding::HttpResponse> Do(const base::Context& ctx, const binding::HttpRequest& req) override {
    if (rng_() % 4 == 0) return base::Fail(base::Error::Msg("flaky line").With(binding::ErrNoAnswer));
    return real_->Do(ctx, req);
  }

 private:
  std::shared_ptr<binding::HttpClient> real_;
  std::mt19937 rng_;
};

void Note(int fd, const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, l.data(), l.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  std::string endpoint = argv[1], queue = argv[2];
  int journal = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0600);
  long index = std::atol(argv[4]);
  std::mt19937 rng(static_cast<unsigned>(std::atol(argv[5])));

  auto up = binding::NewClient(endpoint, "", "0.10.1", queue, {}, std::make_shared<Flaky>(rng()));
  auto down = binding::NewClient("http://127.0.0.1:1", "", "0.10.1", queue);
  if (!up || !down || journal < 0) return 3;
  char go = 0;
  if (::read(0, &go, 1) != 1) return 0;  // the test ended without needing this worker
  for (;; ++index) {
    int action = static_cast<int>(rng() % 100);
    if (action < 20) {
      (*up)->Drain();
      continue;
    }
    auto serial = SerialFor(index);
    if (!serial) continue;
    binding::Client& c = action < 60 ? **down : **up;
    Note(journal, fmt::format("start {} {}", index, *serial));
    binding::Result r = c.Submit("crash", *serial, fmt::format("RX{}", index), "12345678901", "", "", base::Now());
    Note(journal, fmt::format("done {} {} {} {}", index, *serial, static_cast<int>(r.outcome), r.Saved() ? 1 : 0));
  }
}
