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

enum class Kind { Unknown = 0, Fill = 1, Serial = 2 };

struct Scan {
  Kind kind = Kind::Unknown;
  std::string serial;            // the normalized code, for Kind::Serial
  std::optional<FillData> fill;  // for Kind::Fill
};

// Sorts one line. Never fails: anything that is neither a fill label nor a
// valid serial code is Kind::Unknown.
Scan Classify(std::string_view line);

// The two printed forms of a fill label; nothing when the line is not one.
// URL form: rx, ndc, sig and lang in the query or, failing that, in the
// fragment; the NDC may also be the last path segment.
std::optional<FillData> ParseFillURL(std::string_view line);
// Pipe form: PX|<rx>|<ndc>|<directions, which may contain |>.
std::optional<FillData> ParsePipeLabel(std::string_view line);

}  // namespace classify
