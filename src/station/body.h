// Strict decoding of the JSON bodies the station's pages post.
#pragma once

#include <string_view>

#include "base/error.h"
#include "station/controller.h"

namespace station {

struct ModeRequest {
  std::string mode;
  std::string reason;
};

struct ArmRequest {
  bool armed = false;
};

struct UnlinkRequest {
  std::string id;
};

struct AlertRead {
  std::string id;
};

inline const base::ErrorKind ErrBadBody{"station: request body"};

// Each decodes one JSON value from the start of body: an object whose keys
// are all known and of the right type (null leaves a key empty), or null.
// Whatever follows that value is ignored. Anything else is ErrBadBody.
base::Expected<ModeRequest> DecodeModeRequest(std::string_view body);
base::Expected<Action> DecodeAction(std::string_view body);
base::Expected<ArmRequest> DecodeArmRequest(std::string_view body);
base::Expected<UnlinkRequest> DecodeUnlinkRequest(std::string_view body);
base::Expected<AlertRead> DecodeAlertRead(std::string_view body);
base::Expected<SettingsChange> DecodeSettingsChange(std::string_view body);

}  // namespace station
