// The corner card: a small always-on-top window in the bottom-right corner of
// the screen that shows what the station is doing without ever taking the
// keyboard focus. Where no window can be made, New hands back a card that
// does nothing, together with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace popup {

// The card's accent colour; Slate is the plain one.
enum class Tone { Slate, Good, Hold, Stop, Working };

struct View {
  std::string Badge;   // right-aligned on the top line, in the accent colour
  std::string Title;   // one line, ellipsis when too long
  std::string Detail;  // word-wrapped in a box of fixed height
  std::string Serial;  // in a grey box when not empty
  ::popup::Tone Tone = ::popup::Tone::Slate;
  bool Sticky = false;  // stays until dismissed: "Open Station" and "Dismiss"
  bool Cancel = false;  // a "Cancel" button (only when not Sticky)

  friend bool operator==(const View&, const View&) = default;
};

// 0xRRGGBB.
using Rgb = std::uint32_t;
Rgb toneColor(Tone tone);

inline constexpr Rgb kBackground = 0xFFFFFF;
inline constexpr Rgb kBorder = 0xD7E2EC;
inline constexpr Rgb kInk = 0x16283A;
inline constexpr Rgb kSlate = 0x4B6478;
inline constexpr Rgb kFill = 0xF2F6FA;
inline constexpr Rgb kNavy = 0x0B3D66;
inline constexpr Rgb kOnAccent = 0xFFFFFF;

struct Options {
  std::function<void()> OnDismiss;
  std::function<void()> OnOpenStation;
  std::function<void()> OnCancel;
};

class Card {
 public:
  virtual ~Card() = default;
  // Ends the card's window, waiting for it at most 3 s, then waits for the
  // buttons' actions under way; no action starts after it. Always succeeds; a
  // second call returns at once. The destructor closes the card and waits for
  // its window to end. An action must not close or destroy its own card.
  virtual base::Status Close() = 0;
  virtual void Hide() = 0;
  virtual void Show(View v) = 0;
};

// Show and Hide do nothing.
class nopCard final : public Card {
 public:
  base::Status Close() override { return {}; }
  void Hide() override {}
  void Show(View) override {}
};

// The detail as the window wraps it: the words of each item between middle
// dots (" · ") are joined by no-break spaces, so a line breaks only between
// items ("Rx 1234567 · NDC 00093-7146-56 · 29 seconds left" never leaves
// "seconds left" on a line of its own). A text without dots is unchanged.
std::string keepItemsWhole(const std::string& detail);

// Where no window can be made.
inline const base::ErrorKind ErrNoWindow{"popup: no corner card window on this platform"};

// The card and the error that kept a window from being made (then the card
// is a nopCard).
struct NewResult {
  std::unique_ptr<Card> card;
  std::optional<base::Error> err;
};
NewResult New(Options o);

// Layout, shared by the window and its tests. Lengths are given for 96 DPI
// and scaled to the screen's.
int scale(int dpi, int x);

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  int width = 0, height = 0;
};
Size cardSize(int dpi);
// Top-left corner of the card, s(18) in from the work area's bottom-right
// corner; (40, 40) without a work area.
std::pair<int, int> corner(const Rect* workArea, Size size, int dpi);

// The card's boxes in a client area of the given size: the top line (brand
// word and badge), the title (one line), the detail (word-wrapped), the serial
// box and its text, and the content's right edge and the buttons' bottom edge.
// The window paints into exactly these boxes.
struct CardBoxes {
  Rect top, title, detail, serial_fill, serial_text;
  int right = 0, buttons_bottom = 0;
};
CardBoxes layoutCard(int dpi, Size client);

struct button {
  Rect rect;
  std::string label;
  std::function<void()> action;
  bool danger = false;  // filled with the accent colour
};
// The buttons a view shows, laid out from the content's right edge r
// leftwards on the row whose bottom is bottom.
std::vector<button> layoutButtons(const View& v, const Options& o, int dpi, int r, int bottom);
// The first button containing the point, or nullptr.
const button* hit(const std::vector<button>& buttons, int x, int y);

}  // namespace popup
