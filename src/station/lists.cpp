/*
 * Turns finished fill states into two bounded lists, oldest row first: activity and links. Record
 * resets both when the date differs and then appends, while the unlink methods edit link rows in
 * place, found by id or by serial. Row ids come from a sequence that restarts with each day, so an
 * id names a row within one day only.
 */
#include "station/lists.h"

#include <fmt/format.h>

namespace station {
namespace {

// A state left out here neither adds a row nor starts a new day.
bool Finished(FillState state) {
  return state == FillState::Bound || state == FillState::Queued || state == FillState::NoChip ||
         state == FillState::WriteFailed || state == FillState::RefusedMulti;
}

}  // namespace

bool DayLists::Record(const State& s, const std::string& today) {
  if (!Finished(s.state)) return false;
  bool changed = false;
  if (today != day_) {
    // A new day starts at its first finished vial. Pages need to hear of it
    // whenever they may still show rows, even if a new row then takes the
    // same sequence number as yesterday's first.
    changed = sequence_ != 0 || !links_.empty();
    day_ = today;
    activity_.clear();
    links_.clear();
    sequence_ = 0;
  }
  activity_.push_back(ActivityRow{s.state, s.rx, s.ndc, s.serial, s.ts});
  if (activity_.size() > kMaxActivityRows) activity_.erase(activity_.begin());
  if ((s.state == FillState::Bound || s.state == FillState::Queued) && !s.serial.empty()) {
    // Trimming leaves the sequence alone: after seven links the rows kept are l3 to l7, so no id
    // is reused within a day.
    ++sequence_;
    LinkRow row;
    row.id = fmt::format("l{}", sequence_);
    row.rx4 = LastFour(s.rx);
    row.serial4 = LastFour(s.serial);
    row.state = s.state == FillState::Bound ? LinkState::Linked : LinkState::Queued;
    row.ts = s.ts;
    row.serial = s.serial;
    links_.push_back(std::move(row));
    if (links_.size() > kMaxLinkRows) links_.erase(links_.begin());
    changed = true;
  }
  return changed;
}

// The pointer goes stale once Record adds or erases a link row.
LinkRow* DayLists::Find(const std::string& id) {
  for (auto& row : links_)
    if (row.id == id) return &row;
  return nullptr;
}

std::optional<std::string> DayLists::LinkSerial(const std::string& id) const {
  for (const auto& row : links_) {
    if (row.id == id) {
      if (row.serial.empty()) return std::nullopt;
      return row.serial;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> DayLists::Outcomes(const std::string& id) const {
  for (const auto& row : links_)
    if (row.id == id) return row.outcomes;
  return std::nullopt;
}

bool DayLists::SetLinkState(const std::string& id, LinkState state, const std::string& note, const std::string& ts) {
  LinkRow* row = Find(id);
  if (row == nullptr) return false;
  row->state = state;
  row->note = note;
  row->ts = ts;
  return true;
}

bool DayLists::FinishUnlink(const std::string& serial, bool ok, const std::string& note, const std::string& ts) {
  if (serial.empty()) return false;
  bool changed = false;
  // No early exit, since one serial can sit in several rows.
  for (auto& row : links_) {
    if (row.serial != serial) continue;
    row.state = ok ? LinkState::Unlinked : LinkState::UnlinkFailed;
    row.note = note;
    row.ts = ts;
    // Failures count too, so a second failure can be told from the first.
    ++row.outcomes;
    changed = true;
  }
  return changed;
}

}  // namespace station
