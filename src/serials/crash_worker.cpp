// A test program that claims block serials in a loop until it is killed or
// the block is used up: the durability test runs two at once on one ledger
// (two stations), kills them at random moments and checks that no serial was
// handed out twice. Each serial handed out is noted in a journal. It gets
// ready (its provider has read the ledger), then waits for a byte on
// standard input before it claims.
//
//   serials_crash_worker <ledger> <journal> <block size>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "serialcode/serialcode.h"
#include "serials/provider.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::FILE* journal = std::fopen(argv[2], "ab");
  if (journal == nullptr) return 3;
  long size = std::atol(argv[3]);
  // The block: serials K000000… on, those bodies that have a check character.
  std::vector<std::string> block;
  for (long i = 0; static_cast<long>(block.size()) < size; ++i) {
    std::string body = fmt::format("K{:06}", i);
    if (auto c = serialcode::CheckCharacter(body)) block.push_back(body + *c);
  }
  auto p = serials::New("", "", "", "0.10.1", fmt::format("st-{}", std::random_device()()), block, argv[1]);
  if (!p) return 3;
  if (std::getchar() == EOF) return 0;  // the test ended without needing this worker
  for (;;) {
    auto c = (*p)->Claim(base::Context::Background());
    if (!c) return c.error().Is(serials::ErrBlockExhausted) ? 0 : 4;
    std::string line = fmt::format("claimed {}\n", c->serial);
    if (std::fputs(line.c_str(), journal) < 0 || std::fflush(journal) != 0) return 5;
  }
}
