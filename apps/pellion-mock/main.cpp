// pellion-mock: the cloud API the station uses, answered from memory, so the
// agent can run end to end on one machine.
#include <cstdio>
#include <string>
#include <vector>

#include "flags.h"
#include "mocklog.h"
#include "server.h"
#include "stop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  mock::ParseResult parsed = mock::ParseFlags(args, [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  });
  if (parsed.exit_status) return *parsed.exit_status;
  const mock::Flags& flags = parsed.flags;

  std::vector<std::string> pool = mock::BuildPool(flags.serials);
  mock::Log("pellion pellion-mock listening on {} (fail={}, {} serials in the claim pool)", flags.addr, flags.fail,
            pool.size());
  mock::Server server(flags.fail, std::move(pool));
  if (auto st = server.Listen(flags.addr); !st) {
    mock::Log("server error: {}", st.error());
    return 1;
  }
  mock::StopOnSignal stop([&server] { server.Stop(); });
  server.Serve();
  return 0;
}
