/*
 * Checks the popup's text, colour and layout functions on plain values, then the card that New
 * returns when no window can be made. Lengths are given at 96 dpi and scaled; cardSize yields a
 * scaled size that corner places in the work area. layoutButtons turns a view and the options'
 * actions into rectangles, which hit then searches for the button under a click.
 */
#include "popup/popup.h"

#include <gtest/gtest.h>

#include <string>

namespace popup {
namespace {

TEST(Popup, DetailItemsBetweenDotsStayWhole) {
  // The no-break space in UTF-8. In the rows, the space before a middle dot stays ordinary, so a
  // line can still wrap there. Text without a dot is unchanged, and so is a first part that holds
  // a whole sentence.
  const std::string nb = "\xC2\xA0";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Rx 1234567 \xC2\xB7 NDC 00093-7146-56 \xC2\xB7 29 seconds left", "Rx" + nb + "1234567 \xC2\xB7" + nb + "NDC" +
                                                                             nb + "00093-7146-56 \xC2\xB7" + nb + "29" +
                                                                             nb + "seconds" + nb + "left"},
      {"Fill captured \xC2\xB7 clearing now", "Fill" + nb + "captured \xC2\xB7" + nb + "clearing" + nb + "now"},
      {"Set that chip aside and scan the fill label again.", "Set that chip aside and scan the fill label again."},
      {"Replaced the previous label. Rx 1234567 \xC2\xB7 12 seconds left",
       "Replaced the previous label. Rx 1234567 \xC2\xB7" + nb + "12" + nb + "seconds" + nb + "left"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keepItemsWhole(c.in), c.want) << c.in;
}

TEST(Popup, ToneColours) {
  struct Case {
    Tone tone;
    Rgb want;
  } cases[] = {{Tone::Good, 0x157A46},
               {Tone::Hold, 0xB26A00},
               {Tone::Stop, 0xB3261E},
               {Tone::Working, 0x0B3D66},
               {Tone::Slate, 0x4B6478}};
  for (const auto& c : cases) EXPECT_EQ(toneColor(c.tone), c.want) << static_cast<int>(c.tone);
}

TEST(Popup, ScaleTruncatesAndKeepsLengthsWithoutADpi) {
  struct Case {
    // Lengths scale as x * dpi / 96, rounded down: 5 at 120 dpi is 6.25 and gives 6. A dpi of zero
    // or below returns the length as it is.
    int dpi, x, want;
  } cases[] = {{96, 380, 380}, {144, 380, 570}, {144, 168, 252}, {120, 5, 6}, {0, 17, 17},
               {-1, 17, 17},   {144, 18, 27},   {192, 7, 14},    {110, 1, 1}};
  for (const auto& c : cases) EXPECT_EQ(scale(c.dpi, c.x), c.want) << c.dpi << " " << c.x;
}

TEST(Popup, SizeAndCorner) {
  Size s = cardSize(144);
  EXPECT_EQ(s.width, 570);
  EXPECT_EQ(s.height, 252);
  Rect work{0, 0, 1920, 1040};
  // The margin is 18 at 96 dpi, so 27 here: x = 1920 - 570 - 27 = 1323 and y = 1040 - 252 - 27 =
  // 761.
  auto [x, y] = corner(&work, s, 144);
  EXPECT_EQ(1920 - (x + s.width), 27);
  EXPECT_EQ(1040 - (y + s.height), 27);
  auto [x96, y96] = corner(&work, cardSize(96), 96);
  EXPECT_EQ(x96, 1920 - 380 - 18);
  EXPECT_EQ(y96, 1040 - 168 - 18);
  // Without a work area the position is a fixed 40, 40, not scaled by the dpi.
  EXPECT_EQ(corner(nullptr, s, 144), std::make_pair(40, 40));
}

TEST(Popup, ButtonsAndClicks) {
  int pressed = 0;
  // The clicks below show the order: the first action belongs to "Dismiss", the second to "Open
  // Station".
  Options o{[&] { pressed = 1; }, [&] { pressed = 2; }, [&] { pressed = 3; }};
  struct Case {
    bool sticky, cancel;
    // Sticky wins over cancel: with both set there is no "Cancel" button.
    std::vector<std::string> labels;
  } cases[] = {{true, false, {"Open Station", "Dismiss"}},
               {true, true, {"Open Station", "Dismiss"}},
               {false, true, {"Cancel"}},
               {false, false, {}}};
  for (const auto& c : cases) {
    View v;
    v.Sticky = c.sticky;
    v.Cancel = c.cancel;
    auto bs = layoutButtons(v, o, 96, 364, 152);
    // Stops the test on a wrong count, so the loop below can't index past the labels.
    ASSERT_EQ(bs.size(), c.labels.size());
    for (std::size_t i = 0; i < bs.size(); ++i) EXPECT_EQ(bs[i].label, c.labels[i]);
  }
  View v;
  v.Sticky = true;
  auto bs = layoutButtons(v, o, 144, 546, 228);
  // "Open Station" is rightmost: s(6*12+28) = 150 wide; "Dismiss" s(70) = 105 wide, s(8) = 12 to its left.
  EXPECT_EQ(bs[0].rect, (Rect{546 - 150, 228 - 39, 546, 228}));
  // "Dismiss" therefore spans x 279 to 384, and 384 to 396 is the gap.
  EXPECT_EQ(bs[1].rect, (Rect{546 - 150 - 12 - 105, 228 - 39, 546 - 150 - 12, 228}));
  EXPECT_FALSE(bs[0].danger);
  EXPECT_TRUE(bs[1].danger);
  struct Click {
    // Left and top edges belong to a button, right and bottom edges don't: x 545 hits and 546
    // misses, y 189 hits and 188 misses. 390 falls in the gap.
    int x, y, want;
  } clicks[] = {{545, 227, 2}, {546, 227, 0}, {396, 189, 2}, {396, 188, 0},
                {390, 200, 0}, {300, 200, 1}, {279, 200, 1}};
  for (const auto& c : clicks) {
    // Reset so that a miss reads 0, not the previous click's number.
    pressed = 0;
    const button* b = hit(bs, c.x, c.y);
    if (b && b->action) b->action();
    EXPECT_EQ(pressed, c.want) << c.x << "," << c.y;
  }
}

TEST(Popup, NoWindowHereGivesTheNopCardAndItsError) {
#ifdef _WIN32
  // Windows always has a desktop, so there is no such case there; a window made
  // by wine without a display can take the test process down with it. The
  // real card is tried on a display of its own (card_window_test.sh).
  GTEST_SKIP() << "every Windows session has a desktop";
#endif
  // The error comes together with a card, so a caller may go on using the card without a null
  // check.
  auto r = New({});
  ASSERT_NE(r.card, nullptr);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(ErrNoWindow));
  r.card->Show({"B", "T", "D", "S", popup::Tone::Good, true, true});
  r.card->Hide();
  EXPECT_TRUE(r.card->Close().has_value());
  // A second Close must succeed too.
  EXPECT_TRUE(r.card->Close().has_value());
}

}  // namespace
}  // namespace popup
