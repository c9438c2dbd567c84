// What one vial's release, void or relink does, the armed release and the
// undoing of a recent link are not part of this build. Each entry point says
// so to the operator and in the log, and changes nothing.
#include "base/log.h"
#include "stationflow.h"

namespace agent {

void stationFlow::oneVial(const base::Context&, const std::string& serial) {
  base::Logf("release", "serial={} left as it is: releasing or voiding at the station is not available in this build",
             serial);
  station::Vial v;
  v.step = "result";
  v.serial = serial;
  v.title = "Releasing is not available on this station yet";
  v.message = "This build of the station cannot release or void a vial. Nothing was changed.";
  v.tone = "bad";
  stick(std::move(v));
}

void stationFlow::armedSession(const base::Context& ctx) {
  base::Logf("start",
             "armed: one-click release is not available in this build; a scanned sticker code is not released");
  std::string serial;
  {
    auto wake = wakeOnDone(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || serials_.has_value(); });
    if (ctx.Done()) return;
    serial = std::move(*serials_);
    serials_.reset();
  }
  ui_.ArmReading(serial);
  base::Logf("release", "serial={} not released: one-click release is not available in this build", serial);
  ui_.FinishArm(serial, "The release did not go through",
                "One-click release is not available in this build of the station. Nothing was changed.", "bad");
}

void stationFlow::unlinkOne(const std::string& serial) {
  base::Logf("unlink", "serial={} left linked: undoing a link is not available in this build", serial);
  ui_.FinishUnlink(serial, false, "Undoing a link is not available in this build of the station. Nothing was changed.");
}

}  // namespace agent
