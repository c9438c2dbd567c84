/*
 * Fills variables owned by the caller from a list of command-line arguments. Defining a flag
 * stores a typed pointer and the text of its current value; Parse looks up each name, settles
 * where its value comes from, and lets std::visit pick the assign overload for the pointer. A
 * refused value comes back as a short reason that Parse wraps into the full complaint. Flags must
 * be defined before parsing, since Parse knows only those already in flags_.
 */
#include "base/flagset.h"

#include <climits>

#include <fmt/format.h>

#include "base/quote.h"

namespace base {
namespace {

// Merges lambdas into one visitor, so the pointer type held by a Target picks its lambda; an
// alternative without a lambda does not compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

Error bad(std::string text) { return Error(ErrBadFlag).Rewrite(std::move(text)); }

// An integer as Go tools read one: an optional sign, then decimal, 0x
// hexadecimal, 0o or 0 octal, or 0b binary; "_" may separate digits. The
// error is "parse error" or "value out of range".
Expected<int> parseInt(std::string_view s) {
  auto syntax = [] { return Fail(Error::Msg("parse error")); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int radix = 10;
  bool digitBefore = false;  // a prefix counts as a digit for "_"
  // A prefix needs a character after it: "0x" alone falls through to octal, where x counts as 33
  // and is refused. OR with 0x20 folds upper case into lower.
  if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'x') {
    radix = 16, s.remove_prefix(2), digitBefore = true;
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'o') {
    radix = 8, s.remove_prefix(2), digitBefore = true;
  } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'b') {
    radix = 2, s.remove_prefix(2), digitBefore = true;
  } else if (s[0] == '0' && s.size() >= 2) {
    // The leading zero stays in and adds nothing: "017" runs 0, 1, 15, while "09" fails because 9
    // is no octal digit.
    radix = 8;
  }
  long long v = 0;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      if (!digitBefore) return syntax();
      digitBefore = false;
      continue;
    }
    // 99 is above every radix, so a character that is neither digit nor letter is refused like a
    // digit too large.
    int d = 99;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    if (d >= radix) return syntax();
    digitBefore = true;
    v = v * radix + d;
    // The cap keeps v * radix from overflowing on long input, and the loop goes on so that a bad
    // character further along still gives a parse error. It sits at INT_MAX + 1 because
    // -2147483648 has that magnitude before its sign is applied.
    if (v > static_cast<long long>(INT_MAX) + 1) {
      range = true;
      v = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (!digitBefore) return syntax();
  if (neg) v = -v;
  if (range || v > INT_MAX || v < INT_MIN) return Fail(Error::Msg("value out of range"));
  return static_cast<int>(v);
}

// Each target reads its value; the error is why the value was refused.
Status assign(bool* target, const std::string& value) {
  auto v = ParseBool(value);
  if (!v) return Fail(Error::Msg("parse error"));
  *target = *v;
  return {};
}
Status assign(std::string* target, const std::string& value) {
  *target = value;
  return {};
}
Status assign(int* target, const std::string& value) {
  auto v = parseInt(value);
  if (!v) return Fail(v.error());
  *target = *v;
  return {};
}
Status assign(base::Duration* target, const std::string& value) {
  auto d = ParseDuration(value);
  if (!d) return Fail(Error::Msg("parse error"));
  *target = *d;
  return {};
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

void FlagSet::define(std::string name, Target target, std::string help) {
  // Taken now because Parse overwrites the target: Usage still shows the default afterwards. A
  // zero value gives an empty text, which Usage leaves out.
  std::string def =
      std::visit(Overloaded{
                     [](bool* t) { return std::string(*t ? "true" : ""); },
                     [](std::string* t) { return t->empty() ? std::string() : Quote(*t); },
                     [](int* t) { return *t == 0 ? std::string() : std::to_string(*t); },
                     [](base::Duration* t) { return t->count() == 0 ? std::string() : FormatDuration(*t); },
                 },
                 target);
  flags_.push_back({std::move(name), target, std::move(help), std::move(def)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  define(std::move(name), target, std::move(help));
}
void FlagSet::String(std::string name, std::string* target, std::string help) {
  define(std::move(name), target, std::move(help));
}
void FlagSet::Int(std::string name, int* target, std::string help) { define(std::move(name), target, std::move(help)); }
void FlagSet::Duration(std::string name, base::Duration* target, std::string help) {
  define(std::move(name), target, std::move(help));
}

// The first definition of a name wins. The pointer goes stale when another flag is defined, as
// flags_ may then move its elements.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Targets are written as the walk goes, so flags ahead of a refused one keep their new values and
// stay in given_. A later call adds to given_ but replaces rest_ when it succeeds.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" also ends the flags and is kept in rest_.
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
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(bad("bad flag syntax: " + s));
    std::optional<std::string> value;
    // Only the first "=" splits: "-s=a=b" gives s the value "a=b". The value is copied out before
    // resize cuts it off.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when no flag of that name is defined, so a program may define its own h or
      // help.
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(bad("flag provided but not defined: -" + name));
    }
    // A boolean stands alone or takes "=value"; every other flag may take
    // the next argument as its value.
    const bool boolean = std::holds_alternative<bool*>(f->target);
    // A boolean never takes the next argument: "-b false" sets b to true and leaves "false" as the
    // first of the rest.
    if (!value && boolean) value = "true";
    // The next argument is taken even if it starts with a dash, which lets "-n -5" work; ++i keeps
    // it from being read again as a flag.
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value) return Fail(bad("flag needs an argument: -" + name));
    if (auto st = std::visit([&](auto* target) { return assign(target, *value); }, f->target); !st) {
      const std::string& why = st.error().message();
      return Fail(bad(boolean ? fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, why)
                              : fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, why)));
    }
    // Recorded only once the value was accepted; a repeated flag appears once here, and its last
    // value stands.
    given_.insert(name);
  }
  rest_.clear();
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    out += std::visit(Overloaded{
                          [](bool*) { return ""; },
                          [](std::string*) { return " string"; },
                          [](int*) { return " int"; },
                          [](base::Duration*) { return " duration"; },
                      },
                      f.target);
    out += "\n    \t" + f.help;
    if (!f.default_text.empty()) out += " (default " + f.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace base
