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

Rgb toneColor(const Tone& tone) {
  if (tone == "good") return 0x157A46;
  if (tone == "hold") return 0xB26A00;
  if (tone == "stop") return 0xB3261E;
  if (tone == "working") return 0x0B3D66;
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
