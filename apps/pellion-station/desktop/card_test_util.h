// A corner card for tests that records what it was asked to do.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "popup/popup.h"

namespace agent::cardtest {

class RecordingCard : public popup::Card {
 public:
  struct Call {
    std::string op;  // "show", "hide", "close"
    popup::View view;
  };
  struct Log {
    std::mutex mu;
    std::vector<Call> calls;
  };
  explicit RecordingCard(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  base::Status Close() override { return add({"close", {}}); }
  void Hide() override { add({"hide", {}}); }
  void Show(popup::View v) override { add({"show", std::move(v)}); }

 private:
  base::Status add(Call c) {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back(std::move(c));
    return {};
  }
  std::shared_ptr<Log> log_;
};

}  // namespace agent::cardtest
