/*
 * Fills a Flags struct from the command line. Parsing and the usage text share one flag table, so
 * a flag added there shows up in both.
 */
#include "flags.h"

#include "base/flagset.h"

namespace mock {
namespace {

void defineFlags(base::FlagSet& fs, Flags& f) {
  fs.String("addr", &f.addr, "listen address");
  fs.Bool("fail", &f.fail, "always return 500 (to test the agent's offline queue)");
  fs.String("serials", &f.serials, "comma-separated pool the claim endpoint hands out");
}

}  // namespace

std::string Usage() {
  // The initial values of a fresh Flags are what the usage text prints as defaults.
  Flags def;
  base::FlagSet fs("pellion-mock");
  defineFlags(fs, def);
  return fs.Usage();
}

ParseResult ParseFlags(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out) {
  ParseResult r;
  base::FlagSet fs("pellion-mock");
  defineFlags(fs, r.flags);
  auto st = fs.Parse(args);
  if (st) return r;
  // Help also arrives as a Parse error, so it is singled out to exit with 0 and no error line.
  if (st.error().Is(base::ErrHelp)) {
    out(fs.Usage());
    r.exit_status = 0;
  } else {
    out(st.error().message() + "\n" + fs.Usage());
    r.exit_status = 2;
  }
  return r;
}

}  // namespace mock
