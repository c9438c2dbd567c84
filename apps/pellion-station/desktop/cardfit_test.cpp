// Every title and detail the card controller gives the corner card fits the
// card's boxes at 96 and 144 DPI, measured with the card's own fonts, layout
// and drawing flags (popup::MeasureView): nothing the operator must read is
// cut by an ellipsis. The fonts are asked for as the card asks for them; the
// system (wine here) gives whatever face it substitutes, to the card alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/cardctl.h"
#include "flow/screen.h"
#include "popup/fit_win32.h"
#include "serials/provider.h"

namespace agent {
namespace {

station::State state(station::FillState name, station::FillStep step = station::FillStep::None,
                     std::string message = "") {
  station::State s;
  s.state = name;
  s.step = step;
  s.message = std::move(message);
  s.rx = "1234567";
  s.ndc = "00093-7146-56";
  s.serial = "A7K2M9Q4";
  return s;
}

TEST(CardFit, EveryTitleAndDetailFitsAt96And144Dpi) {
  base::Time now = base::Now();
  station::State pending = state(station::FillState::Fill, station::FillStep::None, "Scan the sticker barcode");
  pending.deadline = base::FormatRFC3339Nano(base::Time{now.instant + std::chrono::seconds(29)});
  station::State replaced = pending;
  replaced.replaced = true;
  const std::vector<station::State> records = {
      state(station::FillState::Fill),
      pending,
      replaced,
      state(station::FillState::Bound),
      state(station::FillState::Queued),
      state(station::FillState::Queued, station::FillStep::None,
            "The cloud is unreachable. This station sends it up by itself."),
      state(station::FillState::Expired),
      state(station::FillState::RefusedOrder),
      state(station::FillState::Writing),
      state(station::FillState::Writing, station::FillStep::Link),
      state(station::FillState::NoChip),
      state(station::FillState::WriteFailed),
      state(station::FillState::WriteFailed, station::FillStep::Sticker),
      state(station::FillState::RefusedMulti),
      // The station's long messages shown as the detail.
      state(station::FillState::WriteFailed, station::FillStep::None, uiLinkedChipMessage()),
      state(station::FillState::WriteFailed, station::FillStep::None, uiNotSavedMessage()),
      state(station::FillState::WriteFailed, station::FillStep::None, uiAlreadyBoundMessage()),
      state(station::FillState::WriteFailed, station::FillStep::None, uiBindKeyRejectedMessage()),
      state(station::FillState::WriteFailed, station::FillStep::None,
            uiClaimMessage(base::Error(serials::ErrKeyRejected))),
  };
  std::vector<cardPlan> plans;
  for (const auto& r : records) plans.push_back(cardView(1234, r, now));
  station::Scanner down;
  down.state = station::ScannerState::Waiting;
  plans.push_back(scannerPlan(down));

  for (int dpi : {96, 144}) {
    for (const auto& p : plans) {
      ASSERT_TRUE(p.show);
      popup::TextFit fit = popup::MeasureView(p.view, dpi);
      EXPECT_TRUE(fit.title) << dpi << " DPI, title: " << p.view.Title;
      EXPECT_TRUE(fit.detail) << dpi << " DPI, detail: " << p.view.Detail;
    }
  }
}

}  // namespace
}  // namespace agent
