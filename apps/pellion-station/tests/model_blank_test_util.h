// Blank-chip mode for the random model of the station (flow/
// station_model_test_util.h): the real scan loop of blank-chip mode on a task
// of its own, on the station's chip session and binding client, with a serial
// provider whose ledger lives in the model's folder. The model hands it
// scans and waits until each has been handled.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "console/blank.h"
#include "flow/flow_test_util.h"
#include "scanner/source.h"
#include "serials/provider.h"

namespace agent::testing::model {

class BlankMode {
 public:
  // The provider claims from the cloud at endpoint, and from block when the
  // cloud does not give one; every serial goes to the ledger file first.
  // The mode publishes through screen and notes the reader in reader; both
  // outlive it.
  BlankMode(agent::Screen& screen, ReaderFlags& reader, const std::string& endpoint,
            const std::vector<std::string>& block, const std::string& ledger, std::shared_ptr<binding::Client> client,
            std::shared_ptr<nfc::Tag> tag, stationFlow* flow)
      : client_(std::move(client)), tag_(std::move(tag)) {
    auto made = serials::New(endpoint, "key", "", "0.10.1", "bench-2", block, ledger, 1, std::chrono::milliseconds(1));
    EXPECT_TRUE(made.has_value()) << (made ? std::string() : made.error().message());
    if (!made) return;
    provider_ = std::move(*made);
    BlankConfig cfg{screen, reader, *client_, *provider_, *tag_, "bench-2", std::chrono::milliseconds(150), true, flow};
    task_ = std::thread([this, cfg] { runBlankMode(ctx_, source_, cfg); });
  }
  ~BlankMode() {
    ctx_.Cancel();
    (void)source_.Close();
    if (task_.joinable()) task_.join();
  }
  BlankMode(const BlankMode&) = delete;
  BlankMode& operator=(const BlankMode&) = delete;

  // Hands the scan over and waits until blank-chip mode has handled it: a
  // scan it cannot read, sent behind it, is logged once the scan before it
  // is done. False when that did not come in time.
  bool Scan(const std::string& line, LogLines& log) {
    const std::string mark = "MODEL-SCAN-DONE-" + std::to_string(++scans_);
    source_.Feed(line);
    source_.Feed(mark);
    return log.Await(mark);
  }

 private:
  class FedSource : public scanner::Source {
   public:
    base::Channel<std::string>& Scans() override { return lines_; }
    base::Status Close() override {
      lines_.Close();
      return {};
    }
    void Feed(std::string line) { lines_.Send(std::move(line)); }

   private:
    base::Channel<std::string> lines_{8};
  };

  std::shared_ptr<binding::Client> client_;
  std::shared_ptr<nfc::Tag> tag_;
  std::unique_ptr<serials::Provider> provider_;
  FedSource source_;
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::thread task_;
  int scans_ = 0;
};

}  // namespace agent::testing::model
