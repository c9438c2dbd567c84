// Setting the pharmacy name from the station screen is not part of this
// build: the request is refused with a sentence, and the file is untouched.
#include "stationflow.h"

namespace agent {

base::Status stationFlow::Configure(const station::SettingsChange&) {
  return base::Fail(base::Error::Msg(
      "Changing the pharmacy name from this screen is not available in this build of the station. Nothing was "
      "changed."));
}

}  // namespace agent
