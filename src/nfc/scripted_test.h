// A transport that answers from a script and keeps every APDU it was sent,
// for asserting the exact bytes a driver sends.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"
#include "nfc/tag.h"

namespace nfc::testing {

// "FF CA 00 00 00" -> bytes.
inline Bytes H(std::string_view hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

class ScriptedTransport : public Transport, public ReaderNamer {
 public:
  struct Step {
    Bytes want;
    Bytes answer;
    std::optional<base::Error> err;  // fails the exchange instead of answering
  };

  explicit ScriptedTransport(std::string name = "") : name_(std::move(name)) {}

  // Expect this APDU next and answer it.
  ScriptedTransport& Expect(std::string_view apdu, std::string_view answer) {
    script_.push_back({H(apdu), H(answer), std::nullopt});
    return *this;
  }
  ScriptedTransport& ExpectFail(std::string_view apdu, base::Error err) {
    script_.push_back({H(apdu), {}, std::move(err)});
    return *this;
  }

  base::Status Close() override {
    ++closes;
    return {};
  }
  // Like PC/SC: nothing happens once the caller's context has ended.
  base::Status Connect(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ++connects;
    if (!connect_failures.empty()) {
      base::Error e = connect_failures.front();
      connect_failures.pop_front();
      return base::Fail(e);
    }
    if (connect_error) return base::Fail(*connect_error);
    return {};
  }
  base::Expected<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    sent.emplace_back(apdu.begin(), apdu.end());
    if (script_.empty()) {
      ADD_FAILURE() << "unexpected APDU " << SpacedHex(apdu);
      return base::Fail(base::Error::Msg("script ended"));
    }
    Step s = std::move(script_.front());
    script_.pop_front();
    EXPECT_EQ(SpacedHex(apdu), SpacedHex(s.want)) << "APDU #" << sent.size();
    if (after_send) after_send(sent.size());
    if (s.err) return base::Fail(*s.err);
    return s.answer;
  }
  std::string ReaderName() const override { return name_; }

  bool Done() const { return script_.empty(); }
  std::size_t Left() const { return script_.size(); }

  std::vector<Bytes> sent;
  int connects = 0;
  int closes = 0;
  std::optional<base::Error> connect_error;     // every connect fails
  std::deque<base::Error> connect_failures;     // the next connects fail, one each
  std::function<void(std::size_t)> after_send;  // called with the count of APDUs sent, each answered

 private:
  std::string name_;
  std::deque<Step> script_;
};

// A scripted transport that can also re-take the card session.
class ScriptedReacquirer : public ScriptedTransport, public Reacquirer {
 public:
  using ScriptedTransport::ScriptedTransport;
  base::Status Reacquire(const base::Context&, Recovery step) override {
    steps.push_back(step);
    if (!reacquire_errors.empty()) {
      auto e = reacquire_errors.front();
      reacquire_errors.pop_front();
      if (e) return base::Fail(*e);
    }
    return {};
  }
  std::vector<Recovery> steps;
  std::deque<std::optional<base::Error>> reacquire_errors;  // per call; none left: success
};

// Collects the chip layer's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogf([this](const std::string& m) {
      std::lock_guard lock(mu_);
      lines_.push_back(m);
    });
  }
  ~LogCapture() { SetLogf(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view needle) const {
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shortens the stacked-chip check's waits for the life of the object.
class FastChecks {
 public:
  FastChecks() : saved_(checkTiming()) {
    checkTiming() = {std::chrono::milliseconds(300), std::chrono::milliseconds(5), std::chrono::milliseconds(1),
                     std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  }
  ~FastChecks() { checkTiming() = saved_; }

 private:
  CheckTiming saved_;
};

}  // namespace nfc::testing
