// Hands one pair to the cloud client and reports what became of it.
#pragma once

#include <string>

#include "binding/client.h"
#include "flow/screen.h"
#include "pairing/engine.h"

namespace agent {

// Posts the pair (or queues it), logs the outcome and shows it on the station
// screen; queuedNote, when given, is what the screen says of a queued pair.
binding::Result submitPair(Screen& screen, binding::Client& client, const std::string& station,
                           const pairing::Pair& pair, LinkedBy by = LinkedBy::Chip, const std::string& queuedNote = "");

}  // namespace agent
