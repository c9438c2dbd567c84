// What a scanned line is: a fill label, a serial code, or neither.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace classify {

// The content of one fill label, as printed by the pharmacy system.
struct FillData {
  std::string RxNumber;  // prescription number
  std::string NDC;       // National Drug Code of the dispensed product
  std::string Sig;       // directions for use
  std::string Lang;      // language of the directions, as printed

  friend bool operator==(const FillData&, const FillData&) = default;
};

enum Kind { KindUnknown = 0, KindFill = 1, KindSerial = 2 };

struct Scan {
  Kind kind = KindUnknown;
  std::string serial;            // the normalized code, for KindSerial
  std::optional<FillData> fill;  // for KindFill
};

// Sorts one line. Never fails: anything that is neither a fill label nor a
// valid serial code is KindUnknown.
Scan Classify(std::string_view line);

// The two printed forms of a fill label; nothing when the line is not one.
// URL form: rx, ndc, sig and lang in the query or, failing that, in the
// fragment; the NDC may also be the last path segment.
std::optional<FillData> ParseFillURL(std::string_view line);
// Pipe form: PX|<rx>|<ndc>|<directions, which may contain |>.
std::optional<FillData> ParsePipeLabel(std::string_view line);

}  // namespace classify
