/*
 * Ties each reason to its code and label through one constant table, which is scanned for lookups
 * in either direction. Adding a reason takes a new row here and a matching array size.
 */
#include "binding/reason.h"

#include <array>
#include <string>

#include "base/quote.h"

namespace binding {
namespace {

struct Row {
  Reason reason;
  std::string_view code;
  std::string_view label;
};

// Row order is what AllReasons returns, and the last row doubles as the fallback of RowOf.
constexpr std::array<Row, 7> kTable{{
    {Reason::DoseChange, "dose_change", "dose changed"},
    {Reason::WrongDrug, "wrong_drug", "wrong drug"},
    {Reason::WrongDirections, "wrong_directions", "wrong directions"},
    {Reason::PatientRefused, "patient_refused", "patient refused the medication"},
    {Reason::ReturnedToStock, "returned_to_stock", "returned to stock (unclaimed)"},
    {Reason::DamagedLabel, "damaged_label", "damaged label"},
    {Reason::Other, "other", "other (note it in the pharmacy log)"},
}};

const Row& RowOf(Reason r) {
  for (const auto& row : kTable) {
    if (row.reason == r) return row;
  }
  // A value outside the enum gets the Other row, so the reference returned is valid for any input.
  return kTable.back();
}

}  // namespace

std::string_view ReasonCode(Reason r) { return RowOf(r).code; }

std::string_view ReasonLabel(Reason r) { return RowOf(r).label; }

const std::vector<Reason>& AllReasons() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const std::vector<Reason> all = [] {
    std::vector<Reason> v;
    for (const auto& row : kTable) v.push_back(row.reason);
    return v;
  }();
  return all;
}

base::Expected<Reason> ParseReason(std::string_view text) {
  for (const auto& row : kTable) {
    if (row.code == text) return row.reason;
  }
  return base::Fail(ErrUnknownReason, base::Quote(text));
}

}  // namespace binding
