// The batch session: the batch void.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "binding/reason.h"
#include "flow/session.h"
#include "station/records.h"

namespace agent {

class batchSession {
 public:
  explicit batchSession(const SessionParts& parts) : p_(parts) {}
  // Until ctx ends: every chip laid on the reader is retired under reason,
  // and the summary is shown at the end. A reason that did not parse is
  // refused.
  void run(const base::Context& ctx, const base::Expected<binding::Reason>& reason);

 private:
  // Waits for the vial that was on the reader at the start to be lifted,
  // then shows the batch ready; false when ctx ended first.
  bool waitForLift(const base::Context& ctx, station::Batch& b);
  void voidOne(const base::Context& ctx, station::Batch& b, const std::string& serial, const binding::Reason& reason);
  void failBatch(station::Batch& b, const std::string& message, station::BatchRow row);
  void finishBatch(station::Batch& b);

  SessionParts p_;
};

}  // namespace agent
