/*
 * Converts between instants and their calendar text. The formatters shift an instant by its stored
 * offset, split the result into date and time of day, and print those fields, so the text shows
 * the wall clock at that offset. The parser goes the other way: it checks the fields, subtracts
 * the offset to reach UTC and keeps the offset beside the instant. No state is shared between
 * calls.
 */
#include "base/time.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"

namespace base {
namespace {

using namespace std::chrono;

struct Civil {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> hms{nanoseconds(0)};
};

Civil ToCivil(const Time& t) {
  auto shifted = t.instant + seconds(t.offset_seconds);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch becomes 1969-12-31 and 23:59:59.
  auto day = floor<days>(shifted);
  return Civil{year_month_day(day), hh_mm_ss<nanoseconds>(shifted - day)};
}

std::string Offset(int off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the split works on the magnitude: -19800 gives 330 minutes and
  // "-05:30". Seconds beyond a whole minute are dropped.
  int a = std::abs(off) / 60;
  return fmt::format("{}{:02}:{:02}", sign, a / 60, a % 60);
}

std::string Base(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(c.ymd.year()), unsigned(c.ymd.month()),
                     unsigned(c.ymd.day()), c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count());
}

}  // namespace

Time Now() { return InLocal(time_point_cast<nanoseconds>(system_clock::now())); }

Time InLocal(SysTime at) { return Time{at, LocalOffsetSeconds(at)}; }

Time InUTC(SysTime at) { return Time{at, 0}; }

std::string FormatRFC3339(const Time& t) { return Base(ToCivil(t)) + Offset(t.offset_seconds); }

std::string FormatRFC3339Nano(const Time& t) {
  Civil c = ToCivil(t);
  std::string out = Base(c);
  auto ns = c.hms.subseconds().count();
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones are cut: 5000000 ns
    // becomes "005", not "5".
    std::string f = fmt::format("{:09}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + Offset(t.offset_seconds);
}

std::string FormatLogStamp(const Time& t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(c.ymd.year()), unsigned(c.ymd.month()),
                     unsigned(c.ymd.day()), c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count());
}

std::string FormatDate(const Time& t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}", int(c.ymd.year()), unsigned(c.ymd.month()), unsigned(c.ymd.day()));
}

Expected<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error(ErrInvalidTime, Quote(s))); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length check comes first because the fixed positions are indexed directly; 20 is the
  // seconds field's end plus at least one zone character.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return bad();
  }
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but cut off, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    off = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Whole seconds first: an instant in nanoseconds holds the years 1678 to
  // 2261 only. The first instant of year 1 is how a sender writes "no time"
  // (a zero time); anything else outside that span is refused.
  sys_seconds whole = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(off);
  // The comparison is made in UTC, and the result is the default Time, so the sender's offset is
  // not kept here.
  if (whole == sys_days(year(1) / January / 1) && frac == 0) return Time{};
  // Compared in seconds, before anything is widened to nanoseconds; the one-second margin at each
  // end leaves room to add the fraction without overflow.
  constexpr auto kFirst = floor<seconds>(SysTime::min()) + seconds(1);
  constexpr auto kLast = floor<seconds>(SysTime::max()) - seconds(1);
  if (whole < kFirst || whole > kLast) return bad();
  return Time{SysTime(whole) + nanoseconds(frac), off};
}

}  // namespace base
