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
  for (const auto& c : cases) EXPECT_EQ(TrimEndpoint(c.in), c.want) << c.in;
}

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

TEST(RequestTest, EncodeQuerySortsKeysAndKeepsValueOrder) {
  EXPECT_EQ(EncodeQuery({{"station_id", "s 1"}, {"mode", "void"}, {"agent_version", "0.10.1"}, {"mode", "again"}}),
            "agent_version=0.10.1&mode=void&mode=again&station_id=s+1");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(RequestTest, CloudRequestFollowsTheConventions) {
  HttpRequest withKey = CloudRequest("POST", "http://h:1//", "/api/bindings", {}, "k3y", std::string("{}"));
  EXPECT_EQ(withKey.url, "http://h:1/api/bindings");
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
  r.headers = {{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("X-a"), "1");
  EXPECT_FALSE(r.Header("Missing").has_value());
}

}  // namespace
}  // namespace binding
