/*
 * Pins the exact text of binding bodies, delete queries and queue lines, then parses lines back to
 * see that what was written is what gets replayed. Expected values are literal strings, so a
 * change in key order, escaping or time format fails here. Times come from one fixed instant,
 * which keeps the results independent of the clock and the local zone. Malformed lines and the
 * splitting of the file's content are covered last.
 */
#include "binding/queue.h"

#include <gtest/gtest.h>

namespace binding {
namespace {

using namespace std::chrono;

// The instant stays 14:15:02 UTC (plus frac) whatever the offset, which only changes how it is
// written: -5 * 3600 gives 09:15:02-05:00.
base::Time At(int offset_seconds, nanoseconds frac = nanoseconds(0)) {
  base::SysTime t = sys_days(year(2025) / 3 / 4) + hours(14) + minutes(15) + seconds(2) + frac;
  return base::Time{t, offset_seconds};
}

TEST(QueueTest, BindingBodyHasEveryKeyInOrder) {
  BindingBody b{"1234567B", "RX1", "", "take \"one\"", "en", At(-5 * 3600, milliseconds(250)), "st-1", "0.10.1"};
  // The 250 ms come out as ".25" without trailing zeros, and the empty ndc keeps its key.
  EXPECT_EQ(EncodeBindingBody(b),
            R"({"serial":"1234567B","rx_number":"RX1","ndc":"","sig":"take \"one\"","lang":"en",)"
            R"("paired_at":"2025-03-04T09:15:02.25-05:00","station_id":"st-1","agent_version":"0.10.1"})");
  b.paired_at = At(0);
  EXPECT_NE(EncodeBindingBody(b).find(R"("paired_at":"2025-03-04T14:15:02Z")"), std::string::npos);
}

TEST(QueueTest, DeleteQueryAndLine) {
  // The 5 ns tell the two encodings apart: the query cuts the time to whole seconds, while the
  // queue line keeps all nine decimals.
  DeleteRequest d{"1234567B", "void", "other", "st 1", "0.10.1", At(0, nanoseconds(5))};
  EXPECT_EQ(EncodeQuery(d.Query()),
            "agent_version=0.10.1&mode=void&reason=other&requested_at=2025-03-04T14%3A15%3A02Z&serial=1234567B"
            "&station_id=st+1");
  EXPECT_EQ(EncodeDeleteLine(d),
            R"({"op":"delete","delete":{"serial":"1234567B","mode":"void","reason":"other","station_id":"st 1",)"
            R"("agent_version":"0.10.1","requested_at":"2025-03-04T14:15:02.000000005Z"}})");
  d.requested_at = {};
  EXPECT_EQ(EncodeQuery(d.Query()).find("requested_at"), std::string::npos) << "zero time is left out";
}

TEST(QueueTest, LinesRoundTrip) {
  std::string body = EncodeBindingBody({"1234567B", "RX1", "N", "S", "es", At(3600), "st", "0.10.1"});
  QueueEntry bind = ParseQueueLine(EncodeBindLine(body));
  EXPECT_EQ(bind.kind, QueueEntry::Kind::Bind);
  EXPECT_EQ(bind.body, body) << "replayed exactly as it would have been posted";
  EXPECT_EQ(bind.serial, "1234567B");

  // The lower-case b shows that the entry's serial is normalized, as del.serial is expected in
  // upper case.
  DeleteRequest d{"1234567b", "release", "wrong_drug", "st", "0.10.1", At(0, milliseconds(7))};
  QueueEntry del = ParseQueueLine(EncodeDeleteLine(d));
  ASSERT_EQ(del.kind, QueueEntry::Kind::Delete);
  EXPECT_EQ(del.serial, "1234567B");
  // Comparing the queries covers all the fields of the request at once, the time to the second.
  EXPECT_EQ(EncodeQuery(del.del.Query()), EncodeQuery(d.Query()));
}

// An op that is not a string drops the line even when a serial is present, whereas an unknown
// string leaves the whole line as the body. A delete whose time cannot be read is dropped, not
// sent without it.
TEST(QueueTest, ParseQueueLineCases) {
  using K = QueueEntry::Kind;
  struct Case {
    const char* line;
    K kind;
    const char* body;  // expected body for Bind
  } cases[] = {
      {"not json", K::Drop, ""},
      {"[1,2]", K::Drop, ""},
      {R"({"op":"bind"})", K::Drop, ""},
      {R"({"op":"bind","bind":null})", K::Drop, ""},
      {R"({"op":"delete"})", K::Drop, ""},
      {R"({"op":"delete","delete":null})", K::Drop, ""},
      {R"({"op":5,"serial":"X"})", K::Drop, ""},
      {R"({"op":"delete","delete":{"serial":"X","requested_at":"yesterday"}})", K::Drop, ""},
      {R"({"op":"delete","delete":{"serial":7}})", K::Drop, ""},
      {R"({"op":"delete","delete":{"serial":"X","mode":"void","requested_at":"0001-01-01T00:00:00Z"}})", K::Delete, ""},
      // No op, or another op: the whole line is a binding body of its own.
      {R"({"serial":"1234567B","rx_number":"9"})", K::Bind, R"({"serial":"1234567B","rx_number":"9"})"},
      {R"({"op":"rebind","serial":"1234567B"})", K::Bind, R"({"op":"rebind","serial":"1234567B"})"},
      {R"({"op":"bind","bind":{"serial":"A","ndc":"1"}})", K::Bind, R"({"serial":"A","ndc":"1"})"},
  };
  for (const auto& c : cases) {
    QueueEntry e = ParseQueueLine(c.line);
    EXPECT_EQ(e.kind, c.kind) << c.line;
    if (c.kind == K::Bind) {
      EXPECT_EQ(e.body, c.body) << c.line;
    }
  }
  // The year 1 timestamp reads back as the zero time, which Query leaves out.
  QueueEntry zero = ParseQueueLine(R"({"op":"delete","delete":{"serial":"X","requested_at":"0001-01-01T00:00:00Z"}})");
  EXPECT_TRUE(zero.del.requested_at.IsZero());
}

TEST(QueueTest, SplitQueueDropsBlankLinesAndTrims) {
  EXPECT_EQ(SplitQueue(""), std::vector<std::string>{});
  EXPECT_EQ(SplitQueue("a\n\n  \n\t b \r\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SerialKey(" 1234567b "), "1234567B");
  // The text has five lines, of which 2 and 3 are blank, so "b" is number 4. The last line counts
  // although no newline ends it.
  auto numbered = SplitQueueNumbered("a\n\n  \n\t b \r\nc");
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[1].text, "b");
  EXPECT_EQ(numbered[1].number, 4u) << "blank lines count in the numbering";
  EXPECT_EQ(numbered[2].number, 5u);
}

}  // namespace
}  // namespace binding
