// A command-line parser with the habits of the flag packages people know from
// Go tools: one or two dashes, "=value" or a separate value, bare booleans,
// and a stop at the first argument that is not a flag.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

// -h, -help or --help: the caller prints Usage() and ends with status 0.
inline const ErrorKind ErrHelp{"flag: help requested"};
// A bad command line; the message is the complaint to print above Usage().
inline const ErrorKind ErrBadFlag{"flag: bad command line"};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each flag writes into its target, whose value at definition is the
  // default shown in Usage(). Targets must outlive the set.
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int* target, std::string help);
  void Duration(std::string name, base::Duration* target, std::string help);

  Status Parse(const std::vector<std::string>& args);

  // The flags that appeared on the command line, whatever their value.
  const std::set<std::string>& Given() const { return given_; }
  // The arguments after the last flag.
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of <program>:" and every flag in definition order.
  std::string Usage() const;

 private:
  using Target = std::variant<bool*, std::string*, int*, base::Duration*>;
  struct Flag {
    std::string name;
    Target target;
    std::string help;
    std::string default_text;  // empty when the default is the zero value
  };

  void define(std::string name, Target target, std::string help);
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace base
