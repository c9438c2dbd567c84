/*
 * Table-driven checks of address handling: what the station may listen on, which IP texts parse,
 * and which request headers count as its own page. The listen and origin tests run rows of input
 * through one call and compare the full message, so any rewording of an error fails here. In both
 * tables an empty expected text means the input is accepted. The origin test takes its allowed
 * list from AllowedHosts, as CheckOrigin expects, and the last test pins that list down exactly,
 * order included.
 */
#include "station/addr.h"

#include <gtest/gtest.h>

namespace station {
namespace {

// Two kinds of refusal are told apart by their text: a well-formed address off loopback is
// "refusing to listen", while one that does not split or has no numeric port is "listen address".
TEST(AddrTest, ListenAddressMustBeLoopback) {
  struct Case {
    std::string addr;
    std::string error;  // empty: accepted
    int port = 0;
  };
  const std::string refuse = "the station UI is localhost only, use 127.0.0.1";
  Case cases[] = {
      {"", "", 8478},
      {"127.0.0.1:8478", "", 8478},
      {"localhost:8478", "", 8478},
      {"127.0.0.2:9000", "", 9000},
      {"[::1]:8478", "", 8478},
      {"[::ffff:127.0.0.1]:0", "", 0},
      {"[0:0:0:0:0:0:0:1]:1", "", 1},
      {"0.0.0.0:8478", "station: refusing to listen on \"0.0.0.0:8478\": " + refuse},
      {":8478", "station: refusing to listen on \":8478\": " + refuse},
      {"192.168.1.5:8478", "station: refusing to listen on \"192.168.1.5:8478\": " + refuse},
      {"LOCALHOST:8478", "station: refusing to listen on \"LOCALHOST:8478\": " + refuse},
      {"[::]:8478", "station: refusing to listen on \"[::]:8478\": " + refuse},
      {"example.com:8478", "station: refusing to listen on \"example.com:8478\": " + refuse},
      {"127.0.0.01:8478", "station: refusing to listen on \"127.0.0.01:8478\": " + refuse},
      {"127.0.0.1:http", "station: listen address \"127.0.0.1:http\": port is not a number"},
      {"127.0.0.1:", "station: listen address \"127.0.0.1:\": port is not a number"},
      {"127.0.0.1", "station: listen address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:8478", "station: listen address \"::1:8478\": address ::1:8478: too many colons in address"},
      {"[::1:8478", "station: listen address \"[::1:8478\": address [::1:8478: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = CheckListenAddress(c.addr);
    if (c.error.empty()) {
      // ASSERT, not EXPECT: the next lines read the result, which holds no value after a failure.
      ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
      EXPECT_EQ(r->port, c.port);
      EXPECT_TRUE(r->ip.IsLoopback());
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().Is(ErrNotLoopback) || r.error().Is(ErrListenAddress));
    }
  }
}

TEST(AddrTest, ParsesAddresses) {
  EXPECT_TRUE(ParseIP("127.255.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
  EXPECT_FALSE(ParseIP("::")->IsLoopback());
  EXPECT_FALSE(ParseIP("10.0.0.1")->IsLoopback());
  EXPECT_FALSE(ParseIP("fe80::1")->IsLoopback());
  // Each text breaks one rule, such as the number of parts, a part above 255, five hex digits in a
  // group, a zone suffix or a second "::". In the last one "::" stands beside eight full groups,
  // leaving nothing for it to shorten.
  for (std::string bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", ":::1", "1:2:3:4:5:6:7:8:9", "12345::1",
                          "::1%eth0", "fe80::1::2", "1:2:3:4:5:6:7::8"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
  EXPECT_TRUE(ParseIP("1:2:3:4:5:6:7:8"));
  // The dotted tail fills the last two 16-bit groups of the IPv6 form.
  EXPECT_TRUE(ParseIP("::ffff:10.0.0.1"));
}

// A Host that is not on the list gives kAddress; a listed Host with a wrong Sec-Fetch-Site or
// Origin gives kSite. Absent headers, passed as empty, are accepted for those two but not for
// Host.
TEST(AddrTest, OriginCheck) {
  auto allowed = AllowedHosts("127.0.0.1:8478");
  const std::string kAddress = "this request did not come from the station's own address";
  const std::string kSite = "this request came from another site";
  struct Case {
    std::string host;
    std::string fetch_site;
    std::string origin;
    std::string why;  // empty: passes
  };
  Case cases[] = {
      {"127.0.0.1:8478", "", "", ""},
      {"LOCALHOST:8478", "", "", ""},
      {"localhost:8478", "same-origin", "http://localhost:8478", ""},
      {"[::1]:8478", "none", "", ""},
      {"::1:8478", "", "", ""},
      {"127.0.0.1:8478", "", "HTTP://127.0.0.1:8478", ""},
      {"127.0.0.1:8478", "", "http://127.0.0.1:8478/", ""},
      {"", "", "", kAddress},
      {"evil.example:8478", "", "", kAddress},
      {"127.0.0.1:8479", "", "", kAddress},
      {"127.0.0.1", "", "", kAddress},
      {"127.0.0.1:8478", "cross-site", "http://127.0.0.1:8478", kSite},
      {"127.0.0.1:8478", "same-site", "http://127.0.0.1:8478", kSite},
      {"127.0.0.1:8478", "Same-Origin", "", kSite},
      {"127.0.0.1:8478", "", "https://127.0.0.1:8478", kSite},
      {"127.0.0.1:8478", "", "http://evil.example", kSite},
      {"127.0.0.1:8478", "", "http://127.0.0.1:8479", kSite},
      {"127.0.0.1:8478", "", "http://127.0.0.1", kSite},
      {"127.0.0.1:8478", "", "null", kSite},
      {"127.0.0.1:8478", "", "http:127.0.0.1:8478", kSite},
      {"127.0.0.1:8478", "", "http://127.0.0.1:8478.evil.example", kSite},
  };
  for (const auto& c : cases) {
    auto why = CheckOrigin(allowed, c.host, c.fetch_site, c.origin);
    // No answer becomes the empty string, which is what passing rows hold in why.
    EXPECT_EQ(why.value_or(""), c.why) << c.host << " | " << c.fetch_site << " | " << c.origin;
  }
}

TEST(AddrTest, AllowedHostsFollowTheBoundPort) {
  auto allowed = AllowedHosts("127.0.0.1:40000");
  EXPECT_EQ(allowed, (std::vector<std::string>{"127.0.0.1:40000", "127.0.0.1:40000", "localhost:40000", "[::1]:40000",
                                               "::1:40000"}));
}

}  // namespace
}  // namespace station
