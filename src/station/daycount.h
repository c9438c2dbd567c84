// The day's count of linked vials: kept in a small file in the per-user
// folder, so that a restart keeps it, and shared by every process of the
// station that links vials (the tray station and a console session), which
// take the file's lock around each change. The station screen, the corner
// card, the tray and the heartbeat all read this one count.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace station {

// The count file's name, beside the offline queue.
inline constexpr std::string_view kDayCountFileName = "linked-today.json";

struct DayTally {
  std::int64_t linked = 0;  // vials linked on the day asked about
  base::Time last;          // the latest link counted, whatever its day; zero when none
};

// A day is the local calendar date of the time given (its own offset). The
// file holds the count of the newest day it has seen, and the counts made
// since while the clock read an earlier day:
//
//   {"days":{"2026-12-18":5},"last":"2026-12-18T10:42:07-05:00"}
//
// A day later than the newest starts at 0 and drops every earlier day, so
// a clock set back afterwards never brings an old day's count back. A day
// earlier than the newest (the clock was set back, or the file comes from a
// clock that ran ahead) is counted on its own from 0, leaving the newest
// day's count as it was; that is logged once.
class DayCount {
 public:
  // An empty path keeps the count in this process only.
  explicit DayCount(std::string path = "");
  DayCount(const DayCount&) = delete;
  DayCount& operator=(const DayCount&) = delete;

  // Counts one link made at now; the tally of now's day after it.
  DayTally Add(const base::Time& now);
  // The tally of now's day.
  DayTally Today(const base::Time& now);

  // What the file holds, and its text; exposed for the tests.
  struct Days {
    std::map<std::string, std::int64_t> counts;  // by date, "YYYY-MM-DD"
    base::Time last;
  };
  static base::Expected<Days> Parse(std::string_view text);
  static std::string Encode(const Days& d);

 private:
  // The days as the file holds them now (the last known ones when it cannot
  // be read); under mu_.
  Days load();
  // Writes the days (under the file's lock); under mu_.
  void store(const Days& d);
  // The lock that holds between processes, for a read and the write after
  // it; under mu_.
  std::optional<base::LockedLineFile> lockFile();
  // What now's day reads as in d, noting a clock behind the file's newest
  // day; under mu_.
  DayTally tally(const Days& d, const std::string& day);

  const std::string path_;
  std::mutex mu_;
  Days known_;               // the last days read or written
  std::string noted_;        // the last "file ahead of the clock" already logged
  std::string unread_;       // the last trouble reading the file, already logged
  bool unwritable_ = false;  // a failed write was logged, and none has succeeded since
  std::string unlocked_;     // the last trouble taking its lock, already logged
};

}  // namespace station
