// The release session: release mode on the station screen.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "classify/classify.h"
#include "flow/session.h"

namespace agent {

class releaseSession {
 public:
  explicit releaseSession(const SessionParts& parts) : p_(parts) {}
  // Until ctx ends: each vial placed on the reader is read, looked up, shown
  // and handled on the operator's decision.
  void run(const base::Context& ctx);

 private:
  void oneVial(const base::Context& ctx, const std::string& serial);
  void publishFound(const std::string& serial, const std::optional<binding::Binding>& found, bool offline);
  void dropStaleDecision();
  std::optional<Decision> awaitDecision(const base::Context& ctx, const std::string& serial);
  void carryOutRelease(const base::Context& ctx, bool relink, const std::string& serial, const binding::Reason& reason);
  void carryOutVoid(const std::string& serial, const binding::Reason& reason);
  // released: the cloud confirmed the release (false when it is queued).
  void awaitRelink(const base::Context& ctx, const std::string& serial, bool released);
  void finishRelink(const std::string& serial, const classify::FillData& fill, bool released);

  SessionParts p_;
};

}  // namespace agent
