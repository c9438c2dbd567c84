// What the station makes of a lookup and of a release or void answer. The
// station screen, the armed release, the recent links and the console
// release session all read them the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "binding/client.h"

namespace agent {

enum class lookedKind {
  Bound,          // the serial is linked to a fill
  NotInRegistry,  // not this system's chip
  NotBound,       // in the registry, linked to nothing
  KeyRejected,    // the cloud refused the station's key
  Offline,        // the cloud could not say
  Ended,          // ctx ended before the answer
};

struct looked {
  lookedKind kind = lookedKind::Offline;
  std::optional<binding::Binding> binding;  // for Bound
  std::optional<base::Error> error;         // for Offline
};

// Looks the serial up and logs what came of it ("bound", "REFUSED", the
// rejected key, "OFFLINE"); an ended ctx is not logged.
looked lookUp(const base::Context& ctx, binding::Client& client, const std::string& serial);

// The recent-link row's note for a vial released or retired at the station.
inline constexpr std::string_view kReleasedHere = "Released at this station.";
inline constexpr std::string_view kRetiredHere = "Retired at this station.";

enum class settled {
  Done,             // the cloud removed the link
  AlreadyUnlinked,  // the cloud had no link for the serial
  Queued,           // saved in the offline queue, not sent yet
  KeyRejected,      // refused, and not queued
  Failed,           // anything else, including a request neither sent nor saved
};

settled settledAs(const binding::Result& r);

// The "queue" log line of a request that was queued, without its error note:
// "offline <what>", or, for one queued behind an earlier request for the
// same serial (it was not sent at all, whatever the cloud's state), "<what>
// waits behind an earlier request for it". what names the request and its
// fields: "release serial=… reason=…".
std::string queuedLogLine(std::string_view what, const binding::Result& r);

// The local "YYYY-MM-DD HH:MM" of t; empty for a zero time.
std::string localMinute(const base::Time& t);

}  // namespace agent
