// Undoing a recent link. What one vial's release, void or relink does and
// the armed release are not part of this build: each of those entry points
// says so to the operator and in the log, and changes nothing.
#include "base/log.h"
#include "binding/client.h"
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
  const binding::Reason other("other");
  binding::Result r = client_->Release(serial, other, station_, unlinks_);
  std::string why = base::ErrorNote(r.error);
  // A release that could be neither sent nor written to the queue is a
  // failure, whatever its outcome says.
  if (r.outcome == binding::Outcome::Queued && r.Saved()) {
    ui_.SetCloud(false);
    ui_.SetQueued(client_->PendingCount());
    base::Logf("queue", "offline unlink serial={}{}", serial, why);
    ui_.FinishUnlink(serial, false,
                     "Saved on this station, not sent yet: until the cloud has it, this chip still opens the old "
                     "directions. Do not hand the vial to a patient.");
    return;
  }
  switch (r.outcome) {
    case binding::Outcome::KeyRejected:
      ui_.SetCloud(true);
      base::Logf("auth", "API key rejected on unlink serial={} — check pellion-agent.json (NOT queued){}", serial, why);
      ui_.FinishUnlink(serial, false,
                       "The cloud would not accept this station's key, so nothing was changed. Ask the pharmacist to "
                       "check api_key.");
      return;
    case binding::Outcome::Deleted:
    case binding::Outcome::NotBound:
      if (!r.error) {
        ui_.SetCloud(true);
        forgetPaired(serial);
        base::Logf("unlink", "ok serial={} reason={} (recent links)", serial, other.Code());
        ui_.FinishUnlink(serial, true, "");
        return;
      }
      break;
    default:
      break;
  }
  base::Logf("unlink", "FAILED serial={}{}", serial, why);
  ui_.FinishUnlink(serial, false, "That did not go through, and nothing was changed. Try again.");
}

}  // namespace agent
