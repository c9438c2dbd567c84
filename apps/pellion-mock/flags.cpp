#include "flags.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace mock {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Usage() {
  Flags def;
  return fmt::format(
      "Usage of pellion-mock:\n"
      "  -addr string\n"
      "    \tlisten address (default {})\n"
      "  -fail\n"
      "    \talways return 500 (to test the agent's offline queue)\n"
      "  -serials string\n"
      "    \tcomma-separated pool the claim endpoint hands out (default {})\n",
      base::Quote(def.addr), base::Quote(def.serials));
}

ParseResult ParseFlags(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out) {
  ParseResult r;
  auto fail = [&](std::string msg) {
    out(msg + "\n" + Usage());
    r.exit_status = 2;
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    std::string_view name = a.substr(1);
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      out(Usage());
      r.exit_status = 0;
      return r;
    }
    if (name == "fail") {
      if (!value) {
        r.flags.fail = true;
      } else if (auto b = ParseBool(*value)) {
        r.flags.fail = *b;
      } else {
        return fail(fmt::format("invalid boolean value {} for -fail: parse error", base::Quote(*value)));
      }
      continue;
    }
    if (name != "addr" && name != "serials") return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    (name == "addr" ? r.flags.addr : r.flags.serials) = std::string(*value);
  }
  return r;
}

}  // namespace mock
