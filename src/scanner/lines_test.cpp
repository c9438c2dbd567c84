/*
 * Drives ReadLines with scripted input and compares the lines it emits and its final status.
 * ChunkReader decides where the reads are cut, which matters because a CR LF pair split between
 * reads gives a different result from one that arrives whole. The table covers line ends and the
 * length limit; the later tests cover stopping early and a stream longer than the limit.
 */
#include "scanner/lines.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace scanner {
namespace {

// Hands out the given chunks one read at a time, then the end.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  // A chunk larger than buf stays at the front with its remainder for the next read. Chunks must
  // not be empty: one would return 0, which ReadLines takes as the end of the stream.
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    c.copy(buf.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  base::Status Close() override { return {}; }

 private:
  std::deque<std::string> chunks_;
};

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  LineEnds ends;
  std::size_t max;
  // Lines expected before the end or the error; a failure doesn't take back lines already emitted.
  std::vector<std::string> want;
  bool too_long = false;
};

TEST(ReadLines, Table) {
  // With its one-byte end this is exactly 65536. In the "one byte more" row the next read has room
  // for just the "A", which fills the limit before the CR is seen.
  const std::string max64k(65535, 'A');
  const Case cases[] = {
      {"CR ends a code", {"AB\rCD\r"}, LineEnds::CrOrLf, 65536, {"AB", "CD"}},
      {"CR LF in one read ends once", {"AB\r\nCD\r\n"}, LineEnds::CrOrLf, 65536, {"AB", "CD"}},
      {"CR LF split over reads leaves an empty line", {"AB\r", "\nCD\r"}, LineEnds::CrOrLf, 65536, {"AB", "", "CD"}},
      {"LF alone ends a code", {"AB\nCD"}, LineEnds::CrOrLf, 65536, {"AB", "CD"}},
      {"the rest is a last line", {"AB\rC", "D"}, LineEnds::CrOrLf, 65536, {"AB", "CD"}},
      {"LF mode drops the CR before LF", {"a\r\nb\rc\n"}, LineEnds::Lf, 65536, {"a", "b\rc"}},
      {"LF mode last line loses its CR", {"a\nb\r"}, LineEnds::Lf, 65536, {"a", "b"}},
      {"longest line that fits", {max64k + "\r"}, LineEnds::CrOrLf, 65536, {max64k}},
      {"longest line without its end at the close", {max64k}, LineEnds::CrOrLf, 65536, {max64k}},
      {"one byte more is too long", {"ok\r", max64k, "A\r"}, LineEnds::CrOrLf, 65536, {"ok"}, true},
      {"small limit", {"abcd\n"}, LineEnds::Lf, 4, {}, true},
      {"small limit with its end", {"abc\n"}, LineEnds::Lf, 4, {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(c.chunks);
    std::vector<std::string> got;
    auto st = ReadLines(r, c.ends, c.max, [&](std::string line) {
      got.push_back(std::move(line));
      return true;
    });
    EXPECT_EQ(got, c.want);
    if (c.too_long) {
      // Must stop here on success, since error() is read next.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrLineTooLong));
    } else {
      EXPECT_TRUE(st);
    }
  }
}

TEST(ReadLines, StopsWhenEmitSaysSo) {
  ChunkReader r({"a\nb\nc\n"});
  std::vector<std::string> got;
  EXPECT_TRUE(ReadLines(r, LineEnds::Lf, 100, [&](std::string line) {
    got.push_back(line);
    // False on the second line: "b" is still delivered, "c" is in hand but never emitted, and the
    // status is Ok.
    return got.size() < 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(ReadLines, ManySmallLinesInLongStream) {
  std::string all;
  // Makes 88890 digits plus 40000 end bytes, 128890 in all, so the limit must apply to each line
  // and not to the stream.
  for (int i = 0; i < 20000; ++i) all += std::to_string(i) + "\r\n";
  ChunkReader r({all});
  int n = 0;
  bool inOrder = true;
  EXPECT_TRUE(ReadLines(r, LineEnds::CrOrLf, 65536, [&](std::string line) {
    // A read can end between CR and LF, which leaves an empty line; these are not counted.
    if (line.empty()) return true;
    inOrder = inOrder && line == std::to_string(n);
    ++n;
    return true;
  }));
  EXPECT_EQ(n, 20000);
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace scanner
