/*
 * Words a status error and wraps it so that AsAPDUError still finds it.
 */
#include "nfc/errors.h"

namespace nfc {

std::string APDUError::Text() const { return fmt::format("nfc: card returned status {:02X} {:02X}", SW1, SW2); }

base::Error APDUError::ToError() const { return base::Error::Msg(Text()).Attach(*this); }

}  // namespace nfc
