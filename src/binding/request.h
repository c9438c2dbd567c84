// Conventions every request of the station to the cloud service follows:
// the URL, the query string and the headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/http.h"

namespace binding {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// The endpoint without any trailing "/".
std::string TrimEndpoint(std::string_view endpoint);

// One query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte is "%XX".
std::string QueryEscape(std::string_view s);

// "k=v&k2=v2" with the keys in alphabetical order (values of one key keep
// their order).
std::string EncodeQuery(const QueryValues& values);

// A request to endpoint + path (+ "?" + query when there are values), with
// "Authorization: Bearer <key>" only when the key is not empty and
// "Content-Type: application/json" when there is a body.
HttpRequest CloudRequest(std::string method, std::string_view endpoint, std::string_view path, const QueryValues& query,
                         std::string_view api_key, std::optional<std::string> json_body = std::nullopt);

}  // namespace binding
