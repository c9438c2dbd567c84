/*
 * Converts between durations and text such as "1h30m" or "1.5ms". Parsing takes an optional sign,
 * then adds up number and unit pairs as an unsigned count of nanoseconds, and applies the sign
 * last. Formatting also works on the unsigned magnitude, building the text from the smallest part
 * up and putting the minus sign in front at the end.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace base {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

// Factors are in nanoseconds. Both spellings of micro are read; FormatDuration writes the U+00B5
// one.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

Error Invalid(std::string_view text) {
  return Error(ErrInvalidDuration, Quote(text)).Rewrite("time: invalid duration " + Quote(text));
}

}  // namespace

Expected<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single zero, signed or not, may go without a unit; "00" fails below for lack of one.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  // 2^63 is the magnitude of the lowest int64 value, one more than the highest, so it is allowed
  // until the sign is applied.
  constexpr std::uint64_t kMax = std::uint64_t(1) << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only on the first pass, as in "abc" or "--1s": the unit scan below stops at a
    // digit, a dot or the end.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so v cannot wrap unnoticed; the flag stays set while the
      // remaining digits are consumed.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return Fail(Invalid(orig));
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool over = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond what frac can hold are skipped, not refused; they only cost
        // precision.
        if (!over) {
          if (frac > (kMax - 1) / 10) {
            over = true;
          } else {
            frac = frac * 10 + std::uint64_t(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return Fail(Error(ErrInvalidDuration).Rewrite("time: missing unit in duration " + Quote(orig)));
    }
    // The name runs to the next digit or dot, so "1h 5m" fails on the unknown unit "h ".
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits)
      if (u.name == name) unit = &u;
    if (unit == nullptr) {
      return Fail(Error(ErrInvalidDuration)
                      .Rewrite("time: unknown unit " + Quote(name) + " in duration " + Quote(orig)));
    }
    if (v > kMax / unit->ns) return Fail(Invalid(orig));
    v *= unit->ns;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 5 * 360000000000 ns to the hour. The cast
      // drops any part of a nanosecond, so "0.5ns" gives 0.
      v += std::uint64_t(double(frac) * (double(unit->ns) / scale));
      if (v > kMax) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMax) return Fail(Invalid(orig));
  }
  // Negating total - 1 and then subtracting 1 reaches -2^63 without ever holding +2^63, which
  // int64 cannot.
  if (neg) return Duration(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > kMax - 1) return Fail(Invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the lowest int64 value has no positive counterpart.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(ns) : std::uint64_t(ns);
  // Fractional digits of value v with prec digits, trailing zeros dropped.
  auto frac = [](std::uint64_t v, int prec, std::string& out) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = int(v % 10);
      // Digits come lowest first, so zeros are skipped until the first other digit: 1500 ns with
      // prec 3 gives ".5" and returns 1, hence "1.5µs".
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) out = "." + digits;
    return v;
  };
  std::string out;
  if (u < 1000000000ull) {
    // Less than a second: ns, µs or ms with a fraction.
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    std::uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    // 90500000000 ns gives secs 90 and f ".5", which become "30.5s" and then "1m30.5s". Lower
    // units are kept even when zero, as in "1h0m0s".
    std::uint64_t secs = frac(u, 9, f);
    out = std::to_string(secs % 60) + f + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
