// Conventions every request of the station to the cloud service follows:
// the URL, the query string and the headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "binding/http.h"

namespace binding {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Why the HTTP clients (libcurl, WinHTTP) could not take endpoint as the base
// of the station's requests; none when they can. An endpoint is an absolute
// http:// or https:// address that names a server, written in printable
// ASCII without spaces or the characters no address may hold, with a port of
// digits, without a user name and without a query or fragment (the request's
// own path goes after it).
base::Status CheckEndpoint(std::string_view endpoint);

// "Authorization: Bearer <key>"; none for an empty key, and none for a key
// with a control character, which would end the header and start another.
std::optional<HttpHeader> BearerAuth(std::string_view api_key);

// The endpoint without any trailing "/".
std::string TrimEndpoint(std::string_view endpoint);

// One query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte is "%XX".
std::string QueryEscape(std::string_view s);

// "k=v&k2=v2" with the keys in alphabetical order (values of one key keep
// their order).
std::string EncodeQuery(const QueryValues& values);

// A request to endpoint + path (+ "?" + query when there are values), with
// BearerAuth's header when there is one and
// "Content-Type: application/json" when there is a body.
HttpRequest CloudRequest(std::string method, std::string_view endpoint, std::string_view path, const QueryValues& query,
                         std::string_view api_key, std::optional<std::string> json_body = std::nullopt);

}  // namespace binding
