// The unread alerts of the station screen, kept in a file between runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "station/records.h"

namespace station {

// A book of unread alerts. Every change is written to its file (owner-only:
// an alert names a prescription) before the change is reported, so an
// alert outlives a crash or a restart until it is read. Safe for concurrent
// use.
class AlertBook {
 public:
  // path: the file; empty keeps the alerts in memory only. A file that
  // cannot be read or does not decode starts the book empty, with a log
  // line.
  explicit AlertBook(std::string path);

  // Adds a, with a fresh id when it has none; returns every unread alert.
  std::vector<Alert> Add(Alert a);
  // Removes the alert with this id; nothing when there was none.
  std::optional<std::vector<Alert>> Read(const std::string& id);
  std::vector<Alert> All() const;

 private:
  void save();  // mu_ held

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<Alert> alerts_;
  unsigned long long next_ = 1;
};

// The file's content and back (exposed for tests).
std::string EncodeAlerts(const std::vector<Alert>& alerts);
base::Expected<std::vector<Alert>> DecodeAlerts(std::string_view text);

}  // namespace station
