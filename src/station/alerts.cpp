/*
 * Keeps unread alerts in memory and mirrors them to a JSON file. The constructor loads the file
 * once; after that Add and Read change the list and rewrite the whole file through save while they
 * hold the mutex, so the file follows the order of the changes. Callers get copies of the list,
 * never references into it.
 */
#include "station/alerts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"

namespace station {
namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kOwnerOnly = 0600;

}  // namespace

// The replace handler turns invalid UTF-8 into the replacement character; with the default handler
// dump would throw, and one bad title would stop the save.
std::string EncodeAlerts(const std::vector<Alert>& alerts) {
  Json rows = Json::array();
  for (const auto& a : alerts) {
    rows.push_back(
        {{"id", a.id}, {"serial", a.serial}, {"rx", a.rx}, {"title", a.title}, {"message", a.message}, {"ts", a.ts}});
  }
  return rows.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// All or nothing: the first bad row fails the whole text. With exceptions off, a syntax error
// comes back as a discarded value, which is tested before any use.
base::Expected<std::vector<Alert>> DecodeAlerts(std::string_view text) {
  Json rows = Json::parse(text, nullptr, false);
  if (rows.is_discarded() || !rows.is_array()) return base::Failf("alerts: not a JSON array");
  std::vector<Alert> out;
  for (const auto& row : rows) {
    if (!row.is_object()) return base::Failf("alerts: a row is not an object");
    Alert a;
    // Pairs each key with the field of a that it fills. A missing key leaves its field empty, but
    // a value of another type, null included, is an error.
    for (auto [key, field] : {std::pair{"id", &a.id}, std::pair{"serial", &a.serial}, std::pair{"rx", &a.rx},
                              std::pair{"title", &a.title}, std::pair{"message", &a.message}, std::pair{"ts", &a.ts}}) {
      auto it = row.find(key);
      if (it == row.end()) continue;
      if (!it->is_string()) return base::Failf("alerts: {} is not a string", key);
      *field = it->get<std::string>();
    }
    // Read finds alerts by id, so a row without one could not be addressed.
    if (a.id.empty()) return base::Failf("alerts: a row has no id");
    out.push_back(std::move(a));
  }
  return out;
}

AlertBook::AlertBook(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto text = base::ReadFile(path_);
  if (!text) {
    // A missing file is the normal first run and is not logged.
    if (!text.error().Is(base::ErrNotExist)) base::Logf("alert", "{} could not be read: {}", path_, text.error());
    return;
  }
  auto decoded = DecodeAlerts(*text);
  if (!decoded) {
    base::Logf("alert", "{} does not decode, its alerts are lost: {}", path_, decoded.error());
    return;
  }
  alerts_ = std::move(*decoded);
  // New ids continue after the highest numeric one loaded: "3", "7" and "x" give 8. An id that
  // stoull rejects is skipped, since it cannot clash with a generated number.
  for (const auto& a : alerts_) {
    try {
      next_ = std::max(next_, std::stoull(a.id) + 1);
    } catch (const std::exception&) {
    }
  }
}

// An id supplied by the caller is kept and uses up no number.
std::vector<Alert> AlertBook::Add(Alert a) {
  std::lock_guard lock(mu_);
  if (a.id.empty()) a.id = std::to_string(next_++);
  alerts_.push_back(std::move(a));
  save();
  return alerts_;
}

// Reading the last alert returns an empty list, which differs from nothing, the answer for an
// unknown id.
std::optional<std::vector<Alert>> AlertBook::Read(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(alerts_.begin(), alerts_.end(), [&](const Alert& a) { return a.id == id; });
  if (it == alerts_.end()) return std::nullopt;
  // Logged before the erase, which invalidates it.
  base::Logf("alert", "read on the station screen: serial={} rx={}", it->serial, base::Quote(it->rx));
  alerts_.erase(it);
  save();
  return alerts_;
}

std::vector<Alert> AlertBook::All() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

// Does not lock, because both callers already hold mu_ and it is not recursive. A failed write is
// only logged; the next change writes the full list again.
void AlertBook::save() {
  if (path_.empty()) return;
  // Kept in memory all the same: the screen still shows it this run.
  if (auto st = base::WriteFileAtomic(path_, EncodeAlerts(alerts_), kOwnerOnly); !st) {
    base::Logf("alert", "{} could not be written, so the alerts shown now are not kept past this run: {}", path_,
               st.error());
  }
}

}  // namespace station
