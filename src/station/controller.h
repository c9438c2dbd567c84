// The station server's one way of handing work to the station flow.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "station/arbiter.h"

namespace station {

// What a decision on the release screen asks for. Unknown is any other act
// a page sent; the controller refuses it.
enum class Act { Unknown, Release, Relink, Void, Cancel, Next };
// "release", "relink", "void", "cancel", "next"; "unknown" for Unknown.
std::string_view ActName(Act a);
Act ParseAct(std::string_view text);

// A decision sent from the release screen (POST /vial).
struct Action {
  Act act = Act::Unknown;
  std::string serial;
  std::string reason;
};

// A settings change sent from the settings screen (POST /settings).
struct SettingsChange {
  std::string pharmacy_name;
};

// Implemented by the station flow. Errors are shown to the person unchanged,
// so they are worded as sentences for the bench. Every call is made from a
// request handler or a watcher task and must not block.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Status Configure(const SettingsChange& change) = 0;
  // The arbiter has already accepted the change; this cannot refuse it.
  virtual void EnterMode(WorkMode mode, const std::string& reason) = 0;
  // Hands the unlink to a task of its own and returns at once; the outcome
  // comes back through Server::FinishUnlink.
  virtual base::Status Unlink(const std::string& serial) = 0;
  virtual base::Status Vial(const Action& action) = 0;
};

}  // namespace station
