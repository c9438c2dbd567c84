/*
 * Gathers the station's health into a report and starts the sender that posts it to the cloud. The
 * sender gets a closure over heartbeatReport instead of a finished report, so a beat reads the
 * screen and the reader flags as they are at that time. Control also runs the other way: the
 * result of an exchange moves the cloud indicator, and a changed work mode pings the sender.
 */
#include "flow/health.h"

#include <atomic>
#include <mutex>
#include <variant>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/version.h"
#include "binding/watch.h"
#include "flow/screen.h"
#include "nfc/errors.h"
#include "station/records.h"

namespace agent {
void ReaderFlags::noteReader(const std::optional<base::Error>& err) {
  if (!err) {
    present_ = true;
  } else if (err->Is(nfc::ErrNoReader)) {
    // Is sees through added context, so ErrNoReader wrapped with "connect" still lands here.
    present_ = false;
  }
}

void ReaderFlags::noteReader(const base::Status& st) {
  if (st) {
    noteReader(std::optional<base::Error>());
  } else {
    noteReader(std::optional<base::Error>(st.error()));
  }
}

std::optional<bool> ReaderFlags::readerHealth() const {
  // Loaded once, so the test and the result agree even if another thread notes a change in
  // between.
  bool present = present_;
  if (!present && !expected_) return std::nullopt;
  return present;
}

bool scannerUsable(Screen& screen) { return screen.server().ScannerState().state != station::ScannerState::Waiting; }

heartbeat::Report heartbeatReport(Screen& screen, const ReaderFlags& reader, station::WorkMode fallbackMode) {
  heartbeat::Report r;
  station::Server& ui = screen.server();
  r.mode = std::string(station::ModeName(screen.Shown() ? ui.WorkMode() : fallbackMode));
  // One tally gives both the count and the time, so the two come from the same read.
  station::DayTally today = screen.linkedToday();
  r.binds_today = today.linked;
  r.last_bind_at = today.last;
  r.reader_ok = reader.readerHealth();
  r.scanner_ok = scannerUsable(screen);
  return r;
}

std::shared_ptr<heartbeat::Sender> startHeartbeat(const base::Context& ctx, Screen& screen, const ReaderFlags& reader,
                                                  const std::string& endpoint, const std::string& apiKey,
                                                  const std::string& station, station::WorkMode mode) {
  heartbeat::Options o;
  o.endpoint = endpoint;
  o.api_key = apiKey;
  o.version = std::string(base::kAgentVersion);
  o.station = station;
  // The mode is copied, but screen and reader are references, so both have to outlive the beats.
  o.report = [&screen, &reader, mode] { return heartbeatReport(screen, reader, mode); };
  o.log = [](const std::string& m) { base::Logf("heartbeat", "{}", m); };
  // Each beat is an exchange with the cloud like any other: the cloud
  // indicator follows it, so a cloud that answers again shows online
  // without waiting for the next link.
  o.http = binding::WatchAnswers(binding::NewHttpClient(heartbeat::kDefaultTimeout),
                                 [&screen](bool answered) { screen.server().SetCloud(answered); });
  std::shared_ptr<heartbeat::Sender> sender = heartbeat::New(std::move(o));
  base::Logf("start", "heartbeat: {} every {} (station health only, nothing about a vial)",
             base::LogText(sender->URL()), base::FormatDuration(heartbeat::kDefaultInterval));
  // Started before the observer below is added, so the mode watch cannot ping a sender that has
  // not been started.
  sender->Start(ctx);

  // A change of work mode is worth a beat at once. The server replays its
  // current mode record to a new observer; that first one is only noted.
  if (screen.Shown()) {
    // Owned by the observer, because it is needed after this function has returned.
    struct Watch {
      std::mutex mu;
      std::optional<station::WorkMode> last;
      std::weak_ptr<heartbeat::Sender> sender;
    };
    auto w = std::make_shared<Watch>();
    w->sender = sender;
    screen.server().AddObserver([w](const station::Record& rec) {
      const auto* m = std::get_if<station::ModeState>(&rec);
      if (m == nullptr) return;
      bool changed;
      {
        std::lock_guard lock(w->mu);
        // With last still empty this is false. Fill then Release is a change; Release twice is
        // not.
        changed = w->last && *w->last != m->mode;
        w->last = m->mode;
      }
      // mu is already released here, so it is not held during Ping. Once the caller has dropped
      // the sender, lock() gives null and the change is ignored.
      if (!changed) return;
      if (auto s = w->sender.lock()) s->Ping();
    });
  }
  return sender;
}

}  // namespace agent
