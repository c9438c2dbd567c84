#include "popup/popup.h"

#include <string_view>

namespace popup {

std::string keepItemsWhole(const std::string& detail) {
  static constexpr std::string_view kDot = " \xC2\xB7 ";
  static constexpr std::string_view kNoBreak = "\xC2\xA0";
  if (detail.find(kDot) == std::string::npos) return detail;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = detail.find(kDot, start);
    std::string_view item = std::string_view(detail).substr(start, end == std::string::npos ? end : end - start);
    // An item longer than this may need a line of its own: it wraps as usual.
    bool whole = item.size() <= 32;
    for (char c : item) {
      if (c == ' ' && whole) {
        out += kNoBreak;
      } else {
        out += c;
      }
    }
    if (end == std::string::npos) break;
    // The dot stays with the item after it: " ·\u00A0".
    out += " \xC2\xB7";
    out += kNoBreak;
    start = end + kDot.size();
  }
  return out;
}

Rgb toneColor(Tone tone) {
  switch (tone) {
    case Tone::Good:
      return 0x157A46;
    case Tone::Hold:
      return 0xB26A00;
    case Tone::Stop:
      return 0xB3261E;
    case Tone::Working:
      return 0x0B3D66;
    case Tone::Slate:
      break;
  }
  return 0x4B6478;
}

int scale(int dpi, int x) {
  if (dpi <= 0) return x;
  return dpi * x / 96;
}

Size cardSize(int dpi) { return {scale(dpi, 380), scale(dpi, 168)}; }

std::pair<int, int> corner(const Rect* workArea, Size size, int dpi) {
  if (workArea == nullptr) return {40, 40};
  return {workArea->right - size.width - scale(dpi, 18), workArea->bottom - size.height - scale(dpi, 18)};
}

CardBoxes layoutCard(int dpi, Size client) {
  auto s = [dpi](int x) { return scale(dpi, x); };
  const int pad = s(16);
  const int x = s(5) + pad;
  const int r = client.width - pad;
  CardBoxes b;
  b.right = r;
  b.buttons_bottom = client.height - pad;
  b.top = {x, pad, r, pad + s(18)};
  int y = pad + s(18) + s(8);
  b.title = {x, y, r, y + s(26)};
  y += s(26) + s(2);
  // Two lines of the body font: 14 px Segoe UI lines are 19 px high (28 px
  // at 144 DPI), so the box takes two pixels of the gap below it, or the
  // second line, which would show only in part, is left out.
  b.detail = {x, y, r, y + s(38)};
  y += s(38) + s(2);
  b.serial_fill = {x, y, x + s(120), y + s(20)};
  b.serial_text = {x + s(8), y, x + s(120), y + s(20)};
  return b;
}

std::vector<button> layoutButtons(const View& v, const Options& o, int dpi, int r, int bottom) {
  std::vector<button> list;
  if (v.Sticky) {
    list.push_back({{}, "Open Station", o.OnOpenStation, false});
    list.push_back({{}, "Dismiss", o.OnDismiss, true});
  } else if (v.Cancel) {
    list.push_back({{}, "Cancel", o.OnCancel, true});
  }
  int right = r;
  int top = bottom - scale(dpi, 26);
  for (auto& b : list) {
    int width = scale(dpi, 6 * static_cast<int>(b.label.size()) + 28);
    b.rect = {right - width, top, right, bottom};
    right -= width + scale(dpi, 8);
  }
  return list;
}

const button* hit(const std::vector<button>& buttons, int x, int y) {
  for (const auto& b : buttons) {
    if (b.rect.contains(x, y)) return &b;
  }
  return nullptr;
}

}  // namespace popup
