#include "station/daycount.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"

namespace station {
namespace {

using json = nlohmann::json;

bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string newestOf(const DayCount::Days& d) { return d.counts.empty() ? std::string() : d.counts.rbegin()->first; }

}  // namespace

DayCount::DayCount(std::string path) : path_(std::move(path)) {}

base::Expected<DayCount::Days> DayCount::Parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error::Msg("not a JSON object"));
  Days d;
  if (auto days = j.find("days"); days != j.end()) {
    if (!days->is_object()) return base::Fail(base::Error::Msg("days: not an object"));
    for (const auto& [day, n] : days->items()) {
      if (!isDate(day)) return base::Fail(base::Error::Msg(fmt::format("days: {} is not a date", base::Quote(day))));
      if (!n.is_number_unsigned()) {
        return base::Fail(base::Error::Msg(fmt::format("days: {}: not a count", day)));
      }
      d.counts[day] = n.get<std::int64_t>();
    }
  }
  if (auto last = j.find("last"); last != j.end() && !last->is_null()) {
    if (!last->is_string()) return base::Fail(base::Error::Msg("last: not a time"));
    auto t = base::ParseRFC3339(last->get<std::string>());
    if (!t) return base::Fail(t.error());
    d.last = *t;
  }
  return d;
}

std::string DayCount::Encode(const Days& d) {
  json j = json::object();
  j["days"] = json::object();
  for (const auto& [day, n] : d.counts) j["days"][day] = n;
  if (!d.last.IsZero()) j["last"] = base::FormatRFC3339(d.last);
  return j.dump() + "\n";
}

// The file's lock is a file of its own beside it: the count file itself is
// replaced on every change, and a lock taken on a replaced file would guard
// nothing. None for a count kept in memory, or when it cannot be had (the
// count file cannot be written there either).
std::optional<base::LockedLineFile> DayCount::lockFile() {
  if (path_.empty()) return std::nullopt;
  auto held = base::LockedLineFile::Open(path_ + ".lock");
  if (!held) {
    std::string why = fmt::format("{}", held.error());
    if (unlocked_ != why) {
      unlocked_ = why;
      base::Logf("count", "cannot take the lock of {}: {}", path_, why);
    }
    return std::nullopt;
  }
  unlocked_.clear();
  return std::move(*held);
}

DayCount::Days DayCount::load() {
  if (path_.empty()) return known_;
  auto text = base::ReadFile(path_);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return known_ = Days{};
    if (unread_ != text.error().message()) {
      unread_ = text.error().message();
      base::Logf("count", "cannot read the day's count from {}: {}; this run counts on from what it last read", path_,
                 text.error());
    }
    return known_;
  }
  auto d = Parse(*text);
  if (!d) {
    std::string why = fmt::format("{}", d.error());
    if (unread_ != why) {
      unread_ = why;
      base::Logf("count", "the day's count in {} does not read ({}); it is written afresh at the next link", path_,
                 why);
    }
    return known_;
  }
  unread_.clear();
  return known_ = std::move(*d);
}

void DayCount::store(const Days& d) {
  known_ = d;
  if (path_.empty()) return;
  auto dir = base::PathToUTF8(base::PathFromUTF8(path_).parent_path());
  base::Status st = dir.empty() ? base::Status() : base::MakeDirs(dir);
  if (st) st = base::WriteFileAtomic(path_, Encode(d));
  if (!st) {
    // Said once until a write succeeds again: the message names a temporary
    // file of its own each time.
    if (!unwritable_) {
      unwritable_ = true;
      base::Logf("count", "cannot keep the day's count in {}: {}; this run counts on in memory", path_, st.error());
    }
    return;
  }
  unwritable_ = false;
}

DayTally DayCount::tally(const Days& d, const std::string& day) {
  const std::string newest = newestOf(d);
  if (day < newest && noted_ != newest + day) {
    noted_ = newest + day;
    base::Logf("count",
               "the day's count in {} is dated {}, after today's date {}: the clock is behind it, so {} is counted "
               "as a day of its own",
               path_.empty() ? std::string("memory") : path_, newest, day, day);
  }
  DayTally t;
  if (auto it = d.counts.find(day); it != d.counts.end()) t.linked = it->second;
  t.last = d.last;
  return t;
}

DayTally DayCount::Add(const base::Time& now) {
  std::lock_guard lock(mu_);
  const std::string day = base::FormatDate(now);
  auto held = lockFile();
  Days d = load();
  if (day > newestOf(d)) {
    d.counts.clear();  // a new day
  } else {
    d.counts.erase(d.counts.begin(), d.counts.lower_bound(day));
  }
  ++d.counts[day];
  d.last = now;
  store(d);
  return tally(d, day);
}

DayTally DayCount::Today(const base::Time& now) {
  std::lock_guard lock(mu_);
  const std::string day = base::FormatDate(now);
  Days d = load();
  if (!d.counts.empty() && day > newestOf(d)) {
    // A new day has begun. It is written down at once, so that a clock set
    // back later finds the old day's count gone rather than taking it for
    // its own.
    auto held = lockFile();
    d = load();
    if (day > newestOf(d)) {
      d.counts.clear();
      d.counts[day] = 0;
      store(d);
    }
  }
  return tally(d, day);
}

}  // namespace station
