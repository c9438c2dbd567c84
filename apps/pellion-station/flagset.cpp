/*
 * Parses command-line arguments of the form -name, --name, -name=value or -name value straight
 * into variables owned by the caller. Registration comes first: define stores a typed pointer to
 * the target and renders its current value as the default text that Usage prints. Parse then walks
 * the arguments, finds each flag by name, writes through the pointer and records the name in
 * given_. It stops at the first positional argument and leaves the remainder in rest_. An error
 * ends the walk at once, so flags before the bad one keep their new values.
 */
#include "flagset.h"

#include <climits>

#include <fmt/format.h>

#include "base/quote.h"

namespace agent {
namespace {

base::Error bad(std::string text) { return base::Error(ErrBadFlag).Rewrite(std::move(text)); }

// An integer as Go tools read one: an optional sign, then decimal, 0x
// hexadecimal, 0o or 0 octal, or 0b binary; "_" may separate digits. The
// error is "parse error" or "value out of range".
base::Expected<int> parseInt(std::string_view s) {
  auto syntax = [] { return base::Fail(base::Error::Msg("parse error")); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool digitBefore = false;  // a prefix counts as a digit for "_"
  // OR-ing with 0x20 folds the prefix letter to lower case, so 0X1F and 0x1f read alike. The size
  // check demands a digit after the prefix: a bare "0x" falls to the octal branch, where 'x' is no
  // digit, and ends as a parse error.
  if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'x') {
    base = 16, s.remove_prefix(2), digitBefore = true;
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'o') {
    base = 8, s.remove_prefix(2), digitBefore = true;
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'b') {
    base = 2, s.remove_prefix(2), digitBefore = true;
  } else if (s[0] == '0' && s.size() >= 2) {
    base = 8;
  }
  long long v = 0;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      if (!digitBefore) return syntax();
      // A separator must follow a digit or a prefix, so 1_000 and 0x_1F pass, while _1 and 1__0
      // fail here and 1_ fails after the loop.
      digitBefore = false;
      continue;
    }
    int d = 99;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    if (d >= base) return syntax();
    digitBefore = true;
    v = v * base + d;
    // The value is held at INT_MAX + 1 so that a long input cannot overflow v, and the loop goes
    // on because a later bad character must still win as a parse error. The bound is one above
    // INT_MAX to let -2147483648 through: its digits reach exactly 2147483648 without setting
    // range, and negation gives INT_MIN.
    if (v > static_cast<long long>(INT_MAX) + 1) {
      range = true;
      v = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (!digitBefore) return syntax();
  if (neg) v = -v;
  if (range || v > INT_MAX || v < INT_MIN) return base::Fail(base::Error::Msg("value out of range"));
  return static_cast<int>(v);
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The target must already hold its default, since the text is taken here and not when Usage runs.
// False, empty and zero values leave it empty, which makes Usage omit the default. The type must
// match what target points to, because later casts rely on it alone.
void FlagSet::define(std::string name, Type type, void* target, std::string help) {
  std::string def;
  switch (type) {
    case Type::Bool:
      if (*static_cast<bool*>(target)) def = "true";
      break;
    case Type::String:
      if (!static_cast<std::string*>(target)->empty()) def = base::Quote(*static_cast<std::string*>(target));
      break;
    case Type::Int:
      if (*static_cast<int*>(target) != 0) def = std::to_string(*static_cast<int*>(target));
      break;
    case Type::Duration:
      if (static_cast<base::Duration*>(target)->count() != 0) {
        def = base::FormatDuration(*static_cast<base::Duration*>(target));
      }
      break;
  }
  flags_.push_back({std::move(name), type, target, std::move(help), std::move(def)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  define(std::move(name), Type::Bool, target, std::move(help));
}
void FlagSet::String(std::string name, std::string* target, std::string help) {
  define(std::move(name), Type::String, target, std::move(help));
}
void FlagSet::Int(std::string name, int* target, std::string help) {
  define(std::move(name), Type::Int, target, std::move(help));
}
void FlagSet::Duration(std::string name, base::Duration* target, std::string help) {
  define(std::move(name), Type::Duration, target, std::move(help));
}

// With a name registered twice, the earlier flag gets the values, though Usage lists both.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The target is written only after the value has parsed, so a failure leaves it as it was. The
// short error text is wrapped by Parse, which adds the flag name and the quoted value.
base::Status FlagSet::set(const Flag& f, const std::string& value) {
  switch (f.type) {
    case Type::Bool:
      break;  // handled by the caller: its complaint differs
    case Type::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Type::Int: {
      auto v = parseInt(value);
      if (!v) return base::Fail(v.error());
      *static_cast<int*>(f.target) = *v;
      break;
    }
    case Type::Duration: {
      auto d = base::ParseDuration(value);
      if (!d) return base::Fail(base::Error::Msg("parse error"));
      *static_cast<base::Duration*>(f.target) = *d;
      break;
    }
  }
  return {};
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument and a lone "-" count as positional, and both end the flags.
    if (s.size() < 2 || s[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {};
    }
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(bad("bad flag syntax: " + s));
    std::optional<std::string> value;
    // Only the first '=' splits, so -a=b=c sets a to "b=c", and -a= passes an empty value, which
    // differs from passing none.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Checked only after the lookup fails, so a program that defines its own help or h flag gets
      // that flag.
      if (name == "help" || name == "h") return base::Fail(ErrHelp);
      return base::Fail(bad("flag provided but not defined: -" + name));
    }
    if (f->type == Type::Bool) {
      // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends
      // the flags as a positional.
      bool v = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return base::Fail(
              bad(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name)));
        }
        v = *parsed;
      }
      *static_cast<bool*>(f->target) = v;
    } else {
      // The next argument is taken even when it starts with '-', so "-n -5" gives n the value -5.
      if (!value && i + 1 < args.size()) value = args[++i];
      if (!value) return base::Fail(bad("flag needs an argument: -" + name));
      if (auto st = set(*f, *value); !st) {
        return base::Fail(
            bad(fmt::format("invalid value {} for flag -{}: {}", base::Quote(*value), name, st.error().message())));
      }
    }
    given_.insert(name);
  }
  rest_.clear();
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    switch (f.type) {
      case Type::Bool:
        break;
      case Type::String:
        out += " string";
        break;
      case Type::Int:
        out += " int";
        break;
      case Type::Duration:
        out += " duration";
        break;
    }
    out += "\n    \t" + f.help;
    if (!f.default_text.empty()) out += " (default " + f.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace agent
