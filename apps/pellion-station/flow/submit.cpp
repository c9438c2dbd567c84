/*
 * Carries one paired vial through the cloud client and turns the answer into a log line and a
 * screen update. The Saved() check comes before the switch on the outcome, so a pair that reached
 * neither the cloud nor the queue leaves early through its own screen call. The client's result
 * goes back to the caller unchanged on both paths.
 */
#include "flow/submit.h"

#include "base/log.h"
#include "base/quote.h"
#include "flow/screen.h"

namespace agent {

binding::Result submitPair(Screen& screen, binding::Client& client, const std::string& station,
                           const pairing::Pair& pair, LinkedBy by, const std::string& queuedNote) {
  const classify::FillData& f = pair.Fill;
  binding::Result r = client.Submit(station, pair.Serial, f.RxNumber, f.NDC, f.Sig, f.Lang, pair.PairedAt);
  std::string why = base::ErrorNote(r.error);
  if (!r.Saved()) {
    // Neither sent nor written to the queue: nothing links this vial, so it
    // is shown and counted as the failure it is, never as queued.
    base::Logf("queue", "FAILED serial={} rx={} not linked{}", pair.Serial, base::LogText(f.RxNumber), why);
    screen.uiNotSaved(pair.Serial, f);
    return r;
  }
  switch (r.outcome) {
    case binding::Outcome::Posted:
      base::Logf("post", "ok serial={} rx={}", pair.Serial, base::LogText(f.RxNumber));
      break;
    case binding::Outcome::Queued:
      base::Logf("queue", "offline serial={} rx={}{}", pair.Serial, base::LogText(f.RxNumber), why);
      break;
    case binding::Outcome::AlreadyBound:
      base::Logf("dupe", "server rejected serial={} (already bound)", pair.Serial);
      break;
    case binding::Outcome::KeyRejected:
      base::Logf("auth", "API key rejected — check pellion-agent.json (serial={} NOT queued){}", pair.Serial, why);
      break;
    default:
      break;
  }
  // Reached by each outcome past the Saved() check, logged above or not. PendingCount() is read
  // after Submit, so it reflects what that call did to the queue.
  screen.uiSubmitted(r.outcome, client.PendingCount(), pair.Serial, f, by, queuedNote);
  return r;
}

}  // namespace agent
