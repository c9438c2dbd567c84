/*
 * Checks how requests to the cloud are built and how headers are read back, by comparing exact
 * strings. The address and query helpers run over tables or single examples; CloudRequest is then
 * tested as a whole, where the address, path, query, key and body come together in one
 * HttpRequest. Refusal messages are compared word for word, so new wording in CheckEndpoint has to
 * be matched here.
 */
#include "binding/request.h"

#include <gtest/gtest.h>

namespace binding {
namespace {

TEST(RequestTest, TrimEndpointRemovesEveryTrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://h:1", "http://h:1"},
      {"http://h:1/", "http://h:1"},
      {"http://h:1///", "http://h:1"},
      {"http://h:1/base/", "http://h:1/base"},
      {"", ""},
  };
  // The input is streamed so that a failing row names itself; the loop still goes on to the later
  // rows.
  for (const auto& c : cases) EXPECT_EQ(TrimEndpoint(c.in), c.want) << c.in;
}

// What both platform clients can take as the base of every request; the
// settings file, the command line and enrollment refuse the rest.
TEST(RequestTest, CheckEndpointTakesWhatTheClientsCanSendTo) {
  // The exact complaint also fixes what is reported when an address has two faults: the row with a
  // line break and a later space is refused for the control character.
  struct Case {
    std::string endpoint;
    std::string complaint;  // "" when it is taken
  } cases[] = {
      {"http://localhost:8477", ""},
      {"https://api.corvane.com", ""},
      {"HTTPS://api.example.test/base/", ""},
      {"http://127.0.0.1:1", ""},
      {"http://[::1]:8477/x", ""},
      {"https://api.example.test/a%20b", ""},
      {"https://good.example/x y", "a space has no place in an address; write it as %20"},
      {"https://good.example/x\ty", "a control character has no place in an address"},
      {"https://good.example/\r\nX: 1", "a control character has no place in an address"},
      {"https://g\xC3\xB6\x64.example", "only ASCII characters may be in an address (a server's name as xn--...)"},
      {"https://good.example/{x}", "the character \"{\" has no place in an address"},
      {"https://good.example\\x", "the character \"\\\\\" has no place in an address"},
      {"good.example", "it does not start with https://"},
      {"ftp://good.example", "it starts with ftp: instead of https:"},
      {"https://", "it does not name a server"},
      {"https:///api", "it does not name a server"},
      {"https://:443", "it does not name a server"},
      {"https://good.example/?a=b", "it has a ? or # part, and the station's own paths go after the address"},
      {"https://good.example#top", "it has a ? or # part, and the station's own paths go after the address"},
      {"https://good.example/%zz", "a % that is not followed by two hexadecimal digits"},
      {"https://user:pw@good.example", "a user name before the server is not accepted"},
      {"https://good.example:80x", "the port \"80x\" is not a number from 0 to 65535"},
      {"https://good.example:99999", "the port \"99999\" is not a number from 0 to 65535"},
      {"https://good.example:", "the port \"\" is not a number from 0 to 65535"},
      {"http://[::1", "a [ without its ] in the server's address"},
      {"", "no address"},
  };
  for (const auto& c : cases) {
    auto st = CheckEndpoint(c.endpoint);
    if (c.complaint.empty()) {
      // The streamed operands are evaluated only on failure, so error() is not read from a result
      // that holds a value.
      EXPECT_TRUE(st.has_value()) << c.endpoint << ": " << st.error().message();
    } else {
      // ASSERT ends the test here, because the next line reads error() and needs one to be there.
      ASSERT_FALSE(st.has_value()) << c.endpoint;
      EXPECT_EQ(st.error().message(), c.complaint) << c.endpoint;
    }
  }
}

// Escaping goes by bytes: the UTF-8 pair C3 A9 becomes two escapes. A space turns into "+", so a
// real "+" has to become %2B to stay distinct.
TEST(RequestTest, QueryEscapeKeepsUnreservedAndEncodesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"2025-03-04T09:15:02Z", "2025-03-04T09%3A15%3A02Z"},
      {"a&b=c+d/e?", "a%26b%3Dc%2Bd%2Fe%3F"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

// Equal keys keep the order they were given in: mode=void stays ahead of mode=again, although
// sorting by value would swap them.
TEST(RequestTest, EncodeQuerySortsKeysAndKeepsValueOrder) {
  EXPECT_EQ(EncodeQuery({{"station_id", "s 1"}, {"mode", "void"}, {"agent_version", "0.10.1"}, {"mode", "again"}}),
            "agent_version=0.10.1&mode=void&mode=again&station_id=s+1");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(RequestTest, CloudRequestFollowsTheConventions) {
  // Two slashes end the address and one starts the path, yet a single one may remain between them;
  // the empty query adds no "?".
  HttpRequest withKey = CloudRequest("POST", "http://h:1//", "/api/bindings", {}, "k3y", std::string("{}"));
  EXPECT_EQ(withKey.url, "http://h:1/api/bindings");
  // Asserted before the indexing below, which would be undefined on a shorter vector.
  ASSERT_EQ(withKey.headers.size(), 2u);
  EXPECT_EQ(withKey.headers[0].name, "Authorization");
  EXPECT_EQ(withKey.headers[0].value, "Bearer k3y");
  EXPECT_EQ(withKey.headers[1].name, "Content-Type");
  EXPECT_EQ(withKey.headers[1].value, "application/json");
  EXPECT_EQ(withKey.body, "{}");

  HttpRequest noKey = CloudRequest("GET", "http://h:1/", "/api/bindings/lookup", {{"serial", "1234567B"}}, "");
  EXPECT_EQ(noKey.url, "http://h:1/api/bindings/lookup?serial=1234567B");
  EXPECT_TRUE(noKey.headers.empty()) << "no key, no body: no header at all";
  EXPECT_TRUE(noKey.body.empty());
}

TEST(RequestTest, ResponseHeaderLookupIgnoresCase) {
  HttpResponse r;
  // Two names that differ only in case: the first in the list, with value 1, has to win.
  r.headers = {{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("X-a"), "1");
  EXPECT_FALSE(r.Header("Missing").has_value());
}

}  // namespace
}  // namespace binding
