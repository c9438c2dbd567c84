#include "flow/unbind.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"

namespace agent {

looked lookUp(const base::Context& ctx, binding::Client& client, const std::string& serial) {
  auto found = client.Lookup(ctx, serial);
  if (found) {
    // The cloud's words are quoted: a line break in them forges no log line.
    base::Logf("lookup", "bound serial={} rx={} ndc={}", serial, base::Quote(found->rx_number),
               base::Quote(found->ndc));
    return {lookedKind::Bound, std::move(*found), std::nullopt};
  }
  const base::Error& err = found.error();
  if (err.Is(binding::ErrNotInRegistry)) {
    base::Logf("lookup", "REFUSED serial={}: not in the registry", serial);
    return {lookedKind::NotInRegistry, std::nullopt, std::nullopt};
  }
  if (err.Is(binding::ErrNotBound)) {
    base::Logf("lookup", "REFUSED serial={}: not currently bound", serial);
    return {lookedKind::NotBound, std::nullopt, std::nullopt};
  }
  if (err.Is(binding::ErrKeyRejected)) {
    base::Logf("auth", "API key rejected by the lookup endpoint — check pellion-agent.json");
    return {lookedKind::KeyRejected, std::nullopt, std::nullopt};
  }
  if (ctx.Done()) return {lookedKind::Ended, std::nullopt, err};
  base::Logf("lookup", "OFFLINE serial={}: {}", serial, err);
  return {lookedKind::Offline, std::nullopt, err};
}

std::string queuedLogLine(std::string_view what, const binding::Result& r) {
  if (r.error && r.error->Is(binding::ErrQueuedBehind)) {
    return fmt::format("{} waits behind an earlier request for it", what);
  }
  return fmt::format("offline {}", what);
}

settled settledAs(const binding::Result& r) {
  switch (r.outcome) {
    case binding::Outcome::Queued:
      // Neither sent nor written to the queue file: nothing waits anywhere.
      return r.Saved() ? settled::Queued : settled::Failed;
    case binding::Outcome::KeyRejected:
      return settled::KeyRejected;
    case binding::Outcome::Deleted:
      return r.error ? settled::Failed : settled::Done;
    case binding::Outcome::NotBound:
      return r.error ? settled::Failed : settled::AlreadyUnlinked;
    default:
      return settled::Failed;
  }
}

std::string localMinute(const base::Time& t) {
  if (t.IsZero()) return "";
  return base::FormatLogStamp(base::InLocal(t.instant)).substr(0, 16);
}

}  // namespace agent
