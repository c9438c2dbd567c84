// A test program that claims block serials in a loop until it is killed or
// the block is used up: the durability test runs two at once on one ledger
// (two stations), kills them at random moments and checks that no serial was
// handed out twice. Each serial handed out is noted in a journal. It gets
// ready (its provider has read the ledger), then waits for a byte on
// standard input before it claims.
//
//   serials_crash_worker <ledger> <journal> <block size>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "serialcode/serialcode.h"
#include "serials/provider.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int journal = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0) return 3;
  long size = std::atol(argv[3]);
  // The block: serials K000000… on, those bodies that have a check character.
  std::vector<std::string> block;
  for (long i = 0; static_cast<long>(block.size()) < size; ++i) {
    std::string body = fmt::format("K{:06}", i);
    if (auto c = serialcode::CheckCharacter(body)) block.push_back(body + *c);
  }
  auto p = serials::New("", "", "", "0.10.1", fmt::format("st-{}", ::getpid()), block, argv[1]);
  if (!p) return 3;
  char go = 0;
  if (::read(0, &go, 1) != 1) return 0;  // the test ended without needing this worker
  for (;;) {
    auto c = (*p)->Claim(base::Context::Background());
    if (!c) return c.error().Is(serials::ErrBlockExhausted) ? 0 : 4;
    std::string line = fmt::format("claimed {}\n", c->serial);
    if (::write(journal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
  }
}
