#include "binding/http.h"

#include <algorithm>
#include <cctype>

namespace binding {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  auto same = [&](const std::string& n) {
    return std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  for (const auto& h : headers) {
    if (same(h.name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace binding
