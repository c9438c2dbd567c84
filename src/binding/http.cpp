#include "binding/http.h"

#include "base/ascii.h"

namespace binding {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace binding
