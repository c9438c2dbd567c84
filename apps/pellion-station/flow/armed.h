// The armed-release session: the one-click release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "binding/client.h"
#include "flow/session.h"

namespace agent {

class armedSession {
 public:
  explicit armedSession(const SessionParts& parts) : p_(parts) {}
  // Waits for a chip or a sticker code for the current arming, releases it,
  // and leaves the arming finished or ended.
  void run(const base::Context& ctx);

 private:
  struct ArmedVial {
    std::optional<std::string> serial;  // a scanned sticker code
    bool chip = false;                  // a chip on the reader
  };
  ArmedVial awaitArmedVial(const base::Context& ctx, std::uint64_t arm);
  void armReaderDown(const base::Error& err);
  void releaseTapped(const base::Context& ctx);
  void releaseSerial(const base::Context& ctx, const std::string& serial);
  void armRelease(const std::string& serial, const std::optional<binding::Binding>& found);

  SessionParts p_;
};

}  // namespace agent
