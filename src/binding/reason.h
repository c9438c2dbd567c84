// Reason codes of releases and voids, with their labels, in the order the
// station shows them.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace binding {

inline const base::ErrorKind ErrUnknownReason{"binding: unknown reason code"};

// Why a vial is released or voided. Worded only where it leaves the program
// (the service's query, the queue file, the station screen, the console's
// menu) and parsed only where a word comes in (ParseReason).
enum class Reason {
  DoseChange,
  WrongDrug,
  WrongDirections,
  PatientRefused,
  ReturnedToStock,
  DamagedLabel,
  Other,
};

// The code as sent to the service ("dose_change").
std::string_view ReasonCode(Reason r);
// The label people read ("dose changed").
std::string_view ReasonLabel(Reason r);

// The seven reasons in table order.
const std::vector<Reason>& AllReasons();

// The reason whose code text equals exactly (case and spacing count);
// otherwise "binding: unknown reason code: <quoted text>".
base::Expected<Reason> ParseReason(std::string_view text);

}  // namespace binding
