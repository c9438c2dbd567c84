// A scan source the test feeds: scans handed over by the test, in order;
// closed when the test says so.
#pragma once

#include <string>

#include "base/channel.h"
#include "scanner/source.h"

namespace agent::testing {

class FedSource : public scanner::Source {
 public:
  base::Channel<std::string>& Scans() override { return lines_; }
  base::Status Close() override {
    lines_.Close();
    return {};
  }
  void Feed(std::string line) { lines_.Send(std::move(line)); }

 private:
  base::Channel<std::string> lines_{64};
};

}  // namespace agent::testing
