// Reason codes of releases and voids, with their labels, in the order the
// station shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace binding {

inline const base::ErrorKind ErrUnknownReason{"binding: unknown reason code"};

// A reason code as sent to the service. Any text can be held; ParseReason
// admits only the codes of the table.
class Reason {
 public:
  Reason() = default;
  explicit Reason(std::string code) : code_(std::move(code)) {}
  const std::string& Code() const { return code_; }
  // The table's label, or the code itself for a text outside the table.
  std::string Label() const;
  friend bool operator==(const Reason&, const Reason&) = default;

 private:
  std::string code_;
};

// The seven codes in table order.
const std::vector<Reason>& AllReasons();

// The code when text equals one of the seven exactly (case and spacing
// count); otherwise "binding: unknown reason code: <quoted text>".
base::Expected<Reason> ParseReason(std::string_view text);

}  // namespace binding
