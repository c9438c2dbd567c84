#include "binding/reason.h"

#include <array>
#include <utility>

#include "base/quote.h"

namespace binding {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTable{{
    {"dose_change", "dose changed"},
    {"wrong_drug", "wrong drug"},
    {"wrong_directions", "wrong directions"},
    {"patient_refused", "patient refused the medication"},
    {"returned_to_stock", "returned to stock (unclaimed)"},
    {"damaged_label", "damaged label"},
    {"other", "other (note it in the pharmacy log)"},
}};

}  // namespace

std::string Reason::Label() const {
  for (const auto& [code, label] : kTable) {
    if (code == code_) return std::string(label);
  }
  return code_;
}

const std::vector<Reason>& AllReasons() {
  static const std::vector<Reason> all = [] {
    std::vector<Reason> v;
    for (const auto& [code, label] : kTable) v.emplace_back(std::string(code));
    return v;
  }();
  return all;
}

base::Expected<Reason> ParseReason(std::string_view text) {
  for (const auto& [code, label] : kTable) {
    if (code == text) return Reason(std::string(code));
  }
  return base::Fail(ErrUnknownReason, base::Quote(text));
}

}  // namespace binding
