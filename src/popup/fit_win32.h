// How a view's texts sit in the Windows card's boxes, measured the way the
// window draws them: with the card's own fonts at the given DPI, in the boxes
// of layoutCard, with the paint code's flags (without its ellipsis).
#pragma once

#include "popup/popup.h"

namespace popup {

struct TextFit {
  bool title = true;   // the title fits its one line
  bool detail = true;  // the wrapped detail fits its box, whole lines only
};
TextFit MeasureView(const View& v, int dpi);

}  // namespace popup
