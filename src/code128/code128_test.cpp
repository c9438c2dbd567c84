/*
 * Pins down the encoder, the bar patterns and the drawing against exact expected values. Encode is
 * compared symbol by symbol, Modules is run over its whole value range, and SVG is checked through
 * its size attributes, one complete document and its caption. The tests share no state; svgSize
 * reads the dimensions back out of the drawing's text. The expected document is literal, so a
 * changed attribute order fails here just as a wrong bar does.
 */
#include "code128/code128.h"

#include <set>

#include <gtest/gtest.h>

namespace code128 {
namespace {

struct EncodeCase {
  std::string text;
  bool fnc3;
  std::vector<Symbol> want;
};

TEST(Encode, SymbolValues) {
  // Each want list ends with the check symbol and STOP. For "123456" with FNC3 the first 100
  // switches to set B, because FNC3 does not exist in set C. The second 100 is the check symbol:
  // 105 + 12·1 + 34·2 + 56·3 + 100·4 + 96·5 = 1233, and 1233 modulo 103 is 100. The empty text
  // leaves just the start symbol, 104 modulo 103 = 1.
  const EncodeCase cases[] = {
      // The check symbols worked by hand: 104 + 54·1 + 51·2 + … modulo 103.
      {"VSUFCR.", true, {104, 54, 51, 53, 38, 35, 50, 14, 96, 58, 106}},
      {"VSUFCR.", false, {104, 54, 51, 53, 38, 35, 50, 14, 11, 106}},
      // An odd run of seven digits: one digit in set B, then pairs in set C.
      {"1234567", false, {104, 17, 99, 23, 45, 67, 79, 106}},
      {"123456", false, {105, 12, 34, 56, 44, 106}},
      {"123456", true, {105, 12, 34, 56, 100, 96, 100, 106}},
      {"1234", false, {105, 12, 34, 82, 106}},
      {"123", false, {104, 17, 18, 19, 8, 106}},
      {"12345", false, {104, 17, 18, 19, 20, 21, 90, 106}},
      // Letters then six digits switch to set C after the letters; five stay in B.
      {"AB123456", false, {104, 33, 34, 99, 12, 34, 56, 26, 106}},
      {"AB12345", false, {104, 33, 34, 17, 18, 19, 20, 21, 72, 106}},
      // Back to set B when fewer than two digits remain.
      {"1234A", false, {105, 12, 34, 100, 33, 102, 106}},
      {"", false, {104, 1, 106}},
      {" ~", false, {104, 0, 94, 86, 106}},
  };
  for (const auto& c : cases) {
    auto got = Encode(c.text, c.fnc3);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text << " fnc3=" << c.fnc3;
  }
}

TEST(Encode, RefusesCharactersOutsidePrintableASCII) {
  // The message names a whole character, not a byte: the two bytes of é appear together, while a
  // lone 0xFF is shown as U+FFFD. The text with a NUL needs its explicit length, since a plain
  // literal would end at "A".
  const std::pair<std::string, std::string> cases[] = {
      {"AB\tC", "code128: character outside the printable ASCII range: '\\t'"},
      {"caf\xC3\xA9", "code128: character outside the printable ASCII range: '\xC3\xA9'"},
      {std::string("A\0B", 3), "code128: character outside the printable ASCII range: '\\x00'"},
      {"\x7F", "code128: character outside the printable ASCII range: '\\x7f'"},
      {"A\xFF", "code128: character outside the printable ASCII range: '\xEF\xBF\xBD'"},
  };
  for (const auto& [text, want] : cases) {
    auto got = Encode(text, true);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Is(ErrNotPrintableASCII));
    EXPECT_EQ(got.error().message(), want);
    EXPECT_FALSE(SVG(text, false, 2, 70, 12, "x")) << "the drawing passes the refusal up";
  }
}

TEST(Modules, EverySymbolIsElevenModulesAndDistinct) {
  std::set<std::vector<bool>> seen;
  // Stops before kStop, whose pattern has 13 modules instead of 11 and is compared in full below.
  for (Symbol s = 0; s < kStop; ++s) {
    const Symbol one[] = {s};
    auto m = Modules(one);
    ASSERT_TRUE(m);
    // Asserted before front() and back(), which are undefined on an empty vector.
    ASSERT_EQ(m->size(), 11u) << s;
    EXPECT_TRUE(m->front()) << s << " starts with a bar";
    EXPECT_FALSE(m->back()) << s << " ends with a space";
    EXPECT_TRUE(seen.insert(*m).second) << s << " repeats another symbol's pattern";
  }
  const Symbol stop[] = {kStop};
  auto m = Modules(stop);
  ASSERT_TRUE(m);
  // Runs of 2, 3, 3, 1, 1, 1 and 2 modules. The odd number of runs makes STOP end with a bar.
  EXPECT_EQ(*m, (std::vector<bool>{1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1}));
}

TEST(Modules, RefusesValuesOutsideTheTable) {
  // The nearest values on either side of the range 0 to 106. A valid start symbol comes first, so
  // the refusal must also work past the first position.
  for (Symbol bad : {107, -1}) {
    const Symbol symbols[] = {kStartB, bad};
    auto m = Modules(symbols);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrSymbolRange));
    EXPECT_EQ(m.error().message(), fmt::format("code128: symbol {} out of range", bad));
  }
}

// The width and height attributes of an SVG document.
std::pair<int, int> svgSize(const std::string& svg) {
  // Finds the first match, which is the svg element's own attribute because it precedes the
  // rectangles. The 3 added to the name's length covers the leading space, the equals sign and the
  // opening quote; stoi stops at the closing quote. A missing attribute gives -1.
  auto attr = [&](const std::string& name) {
    std::size_t at = svg.find(" " + name + "=\"");
    return at == std::string::npos ? -1 : std::stoi(svg.substr(at + name.size() + 3));
  };
  return {attr("width"), attr("height")};
}

TEST(SVG, SizeFollowsModulesQuietZoneAndCaption) {
  // Width is x · (modules + 2q). With FNC3 there are ten symbols of 11 modules and a STOP of 13,
  // so 123, and 2 · (123 + 24) = 294; without it 112 modules give 272. A caption adds 26 pixels to
  // the height whatever the module width is.
  struct Case {
    bool fnc3;
    int x, h, q;
    std::string caption;
    int width, height;
  } cases[] = {
      {true, 2, 70, 12, "VSUFCR.", 294, 96},  // 123 modules
      {false, 2, 70, 12, "VSUFCR.", 272, 96},     {true, 2, 70, 12, "", 294, 70},
      {true, 0, 0, 0, "", 2 * (123 + 20), 70},  // defaults for values out of range
      {true, 3, 50, 15, "c", 3 * (123 + 30), 76},
  };
  for (const auto& c : cases) {
    auto svg = SVG("VSUFCR.", c.fnc3, c.x, c.h, c.q, c.caption);
    ASSERT_TRUE(svg);
    EXPECT_EQ(svgSize(*svg), std::make_pair(c.width, c.height)) << *svg;
    EXPECT_NE(svg->find(fmt::format("viewBox=\"0 0 {} {}\"", c.width, c.height)), std::string::npos);
  }
}

// The smallest drawing, 11 + 11 + 13 = 35 modules. With 12 quiet modules on each side that is 59
// modules, or 118 pixels at 2 per module.
TEST(SVG, DrawsEachRunOfBarsAsOneRectangle) {
  auto svg = SVG("", false, 2, 70, 12, "");
  ASSERT_TRUE(svg);
  // START B 211214, the check symbol 1 (222122) and STOP 2331112 after 24 pixels of quiet zone.
  EXPECT_EQ(*svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"118\" height=\"70\" viewBox=\"0 0 118 70\" role=\"img\" "
            "aria-label=\"\"><rect width=\"118\" height=\"70\" fill=\"#ffffff\"/>"
            "<rect x=\"24\" y=\"0\" width=\"4\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"30\" y=\"0\" width=\"2\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"36\" y=\"0\" width=\"2\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"46\" y=\"0\" width=\"4\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"54\" y=\"0\" width=\"4\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"60\" y=\"0\" width=\"4\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"68\" y=\"0\" width=\"4\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"78\" y=\"0\" width=\"6\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"86\" y=\"0\" width=\"2\" height=\"70\" fill=\"#000000\"/>"
            "<rect x=\"90\" y=\"0\" width=\"4\" height=\"70\" fill=\"#000000\"/>"
            "</svg>");
}

TEST(SVG, CaptionIsEscapedInLabelAndText) {
  auto svg = SVG("A", false, 2, 70, 12, "a&b <c> \"d\"");
  ASSERT_TRUE(svg);
  const std::string escaped = "a&amp;b &lt;c&gt; &#34;d&#34;";
  EXPECT_NE(svg->find("aria-label=\"" + escaped + "\""), std::string::npos) << *svg;
  EXPECT_NE(svg->find(">" + escaped + "</text></svg>"), std::string::npos) << *svg;
  // The caption is centred on half the total width, quiet zones included, with its baseline 20
  // pixels below the 70 pixel bars.
  EXPECT_NE(svg->find("<text x=\"" + std::to_string(svgSize(*svg).first / 2) +
                      "\" y=\"90\" text-anchor=\"middle\" font-family=\"Consolas,Menlo,monospace\" font-size=\"15\" "
                      "fill=\"#000000\">"),
            std::string::npos);
  EXPECT_EQ(svg->find("<c>"), std::string::npos);
}

}  // namespace
}  // namespace code128
