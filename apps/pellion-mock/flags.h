// The mock's command line: -addr, -fail and -serials, in the flag syntax of
// base::FlagSet (one or two dashes, "-name value" or "-name=value", booleans
// only with "=").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mock {

struct Flags {
  std::string addr = ":8477";
  bool fail = false;
  std::string serials = "TEST000W,TEST001X,TEST002Y,TEST003Z";
};

// Parses the arguments after the program name. On -h/-help or an error the
// usage text (after the error line) goes to `out` and the result holds the
// exit status instead: 0 for help, 2 for an error.
struct ParseResult {
  Flags flags;
  std::optional<int> exit_status;
};
ParseResult ParseFlags(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out);

// The usage text, one flag per entry with its default.
std::string Usage();

}  // namespace mock
