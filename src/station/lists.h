// The day's finished vials and the recent links. Not locked: the server
// keeps them under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/records.h"

namespace station {

inline constexpr std::size_t kMaxActivityRows = 300;
inline constexpr std::size_t kMaxLinkRows = 5;

class DayLists {
 public:
  explicit DayLists(std::string today) : day_(std::move(today)) {}

  // Takes a published state record on date today. True when the link rows
  // changed (a row was added, or a new day cleared rows or a sequence), so
  // that pages need a fresh links record.
  bool Record(const State& s, const std::string& today);

  // The full serial of the row with this id, when there is one.
  std::optional<std::string> LinkSerial(const std::string& id) const;
  // The outcome count of the row with this id.
  std::optional<std::uint64_t> Outcomes(const std::string& id) const;
  // Sets the state and note of the row with this id; true when there was one.
  bool SetLinkState(const std::string& id, LinkState state, const std::string& note, const std::string& ts);
  // Marks every row of this serial "unlinked" or "unlink_failed"; true when
  // any row changed.
  bool FinishUnlink(const std::string& serial, bool ok, const std::string& note, const std::string& ts);

  const std::vector<ActivityRow>& activity() const { return activity_; }
  const std::vector<LinkRow>& links() const { return links_; }
  const std::string& day() const { return day_; }

 private:
  LinkRow* Find(const std::string& id);

  std::string day_;
  std::vector<ActivityRow> activity_;
  std::vector<LinkRow> links_;
  std::uint64_t sequence_ = 0;
};

}  // namespace station
