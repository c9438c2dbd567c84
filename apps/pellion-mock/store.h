// What the mock cloud remembers, in memory only: the bindings, the voided
// serials, and the pool of serials the claim endpoint hands out.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.h"

namespace mock {

// A binding as the station posts it.
struct Record {
  std::string serial;
  std::string rx_number;
  std::string ndc;
  std::string sig;
  std::string lang;
  std::optional<base::Time> paired_at;  // none when the body had none
  std::string station_id;
  std::string agent_version;
};

class Store {
 public:
  // False when the serial is bound already or was voided.
  bool Add(const Record& r);
  std::optional<Record> Lookup(const std::string& serial);
  bool Retired(const std::string& serial);
  // Removes the binding; a void also retires the serial for good. False when
  // it was not bound.
  bool Remove(const std::string& serial, bool retire);
  // Every binding in the order it was made.
  std::vector<Record> List();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Record> by_key_;
  std::vector<std::string> order_;
  std::unordered_set<std::string> retired_;
};

// The serials the claim endpoint hands out, first in first out.
class ClaimPool {
 public:
  explicit ClaimPool(std::vector<std::string> serials);
  // The next serial and how many are left after it, or none when empty.
  std::optional<std::pair<std::string, std::size_t>> Take();
  // Whether the serial was in the pool at start (claimed or not).
  bool Known(const std::string& serial) const { return known_.contains(serial); }
  std::size_t Size();

 private:
  std::mutex mu_;
  std::deque<std::string> left_;
  std::unordered_set<std::string> known_;  // read-only after construction
};

}  // namespace mock
