// The batch void is not part of this build: a request for it says so and
// hands the station back to filling, with nothing read and nothing changed.
#include "base/log.h"
#include "stationflow.h"

namespace agent {

void stationFlow::batchSession(const base::Context&, const std::string& reason) {
  base::Logf("batch", "refused reason={}: batch void is not available in this build", reason);
  station::Batch b;
  b.message = "A batch void is not available in this build of the station. Nothing was read and nothing was changed.";
  ui_.PublishBatch(std::move(b));
  (void)ui_.RequestMode("fill", "");
}

}  // namespace agent
