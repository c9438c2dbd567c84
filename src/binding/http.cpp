/*
 * Finds answer headers by name, and checks a request's headers in order, stopping with an error at
 * the first bad one.
 */
#include "binding/http.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/quote.h"

namespace binding {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

base::Status CheckHeaders(const HttpRequest& req) {
  auto tokenChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (const HttpHeader& h : req.headers) {
    // all_of is true for an empty range, so an empty name needs its own test.
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), tokenChar)) {
      return base::Failf("the header name {} is not one HTTP allows", base::Quote(h.name));
    }
    for (char ch : h.value) {
      // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and be refused as below
      // 0x20; as unsigned it is 195 and passes.
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        // The value is not shown: it may be a key.
        return base::Failf("the {} header holds a control character", h.name);
      }
    }
  }
  return {};
}

}  // namespace binding
