/*
 * Keeps bindings in a map for lookup and their serials in a vector for order, both changed
 * together under one mutex, and hands out pool serials from the front of a deque under another.
 */
#include "store.h"

#include <algorithm>

namespace mock {

bool Store::Add(const Record& r) {
  std::lock_guard lock(mu_);
  if (by_key_.contains(r.serial) || retired_.contains(r.serial)) return false;
  by_key_.emplace(r.serial, r);
  order_.push_back(r.serial);
  return true;
}

std::optional<Record> Store::Lookup(const std::string& serial) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(serial);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

bool Store::Retired(const std::string& serial) {
  std::lock_guard lock(mu_);
  return retired_.contains(serial);
}

bool Store::Remove(const std::string& serial, bool retire) {
  std::lock_guard lock(mu_);
  if (by_key_.erase(serial) == 0) return false;
  if (auto it = std::find(order_.begin(), order_.end(), serial); it != order_.end()) order_.erase(it);
  // A retired serial is refused by Add from now on; one removed without retiring can be bound
  // again and goes to the end of the list.
  if (retire) retired_.insert(serial);
  return true;
}

std::vector<Record> Store::List() {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  out.reserve(order_.size());
  // at() throws on a missing key, so this relies on order_ and by_key_ holding the same serials.
  for (const auto& s : order_) out.push_back(by_key_.at(s));
  return out;
}

ClaimPool::ClaimPool(std::vector<std::string> serials)
    : left_(serials.begin(), serials.end()), known_(serials.begin(), serials.end()) {}

std::optional<std::pair<std::string, std::size_t>> ClaimPool::Take() {
  std::lock_guard lock(mu_);
  if (left_.empty()) return std::nullopt;
  std::string s = std::move(left_.front());
  left_.pop_front();
  return std::pair{std::move(s), left_.size()};
}

std::size_t ClaimPool::Size() {
  std::lock_guard lock(mu_);
  return left_.size();
}

}  // namespace mock
