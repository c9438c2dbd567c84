// No window system the card can draw on: the card does nothing.
#include "popup/popup.h"

namespace popup {

NewResult New(Options) { return {std::make_unique<nopCard>(), base::Error(ErrNoWindow)}; }

}  // namespace popup
