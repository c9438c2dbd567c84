#include "flow/health.h"

#include <atomic>
#include <mutex>
#include <variant>

#include "base/duration.h"
#include "base/log.h"
#include "base/version.h"
#include "flow/screen.h"
#include "nfc/errors.h"
#include "station/records.h"

namespace agent {
namespace {

std::atomic<bool> readerPresentFlag{true};
std::atomic<bool> readerExpectedFlag{true};

}  // namespace

void noteReader(const std::optional<base::Error>& err) {
  if (!err) {
    readerPresentFlag = true;
  } else if (err->Is(nfc::ErrNoReader)) {
    readerPresentFlag = false;
  }
}

void noteReader(const base::Status& st) {
  if (st) {
    noteReader(std::optional<base::Error>());
  } else {
    noteReader(std::optional<base::Error>(st.error()));
  }
}

void noteReaderDown() { readerPresentFlag = false; }
void noteReaderExpected(bool value) { readerExpectedFlag = value; }
void noteReaderPresent(bool value) { readerPresentFlag = value; }

std::optional<bool> readerHealth() {
  bool present = readerPresentFlag;
  if (!present && !readerExpectedFlag) return std::nullopt;
  return present;
}

bool scannerUsable() { return stationUI().ScannerState().state != "waiting"; }

heartbeat::Report heartbeatReport(const std::string& fallbackMode) {
  heartbeat::Report r;
  station::Server ui = stationUI();
  r.mode = ui ? std::string(station::ModeName(ui.WorkMode())) : fallbackMode;
  r.binds_today = ui.Stats().linked_today;
  r.last_bind_at = ui.LastLinked();
  r.reader_ok = readerHealth();
  r.scanner_ok = scannerUsable();
  return r;
}

std::shared_ptr<heartbeat::Sender> startHeartbeat(const base::Context& ctx, const std::string& endpoint,
                                                  const std::string& apiKey, const std::string& station,
                                                  const std::string& mode) {
  heartbeat::Options o;
  o.endpoint = endpoint;
  o.api_key = apiKey;
  o.version = std::string(base::kAgentVersion);
  o.station = station;
  o.report = [mode] { return heartbeatReport(mode); };
  o.log = [](const std::string& m) { base::Logf("heartbeat", "{}", m); };
  std::shared_ptr<heartbeat::Sender> sender = heartbeat::New(std::move(o));
  base::Logf("start", "heartbeat: {} every {} (station health only, nothing about a vial)", sender->URL(),
             base::FormatDuration(heartbeat::kDefaultInterval));
  sender->Start(ctx);

  // A change of work mode is worth a beat at once. The server replays its
  // current mode record to a new observer; that first one is only noted.
  if (station::Server ui = stationUI()) {
    struct watch {
      std::mutex mu;
      std::optional<std::string> last;
      std::weak_ptr<heartbeat::Sender> sender;
    };
    auto w = std::make_shared<watch>();
    w->sender = sender;
    ui.AddObserver([w](const station::Record& rec) {
      const auto* m = std::get_if<station::ModeState>(&rec);
      if (m == nullptr) return;
      bool changed;
      {
        std::lock_guard lock(w->mu);
        changed = w->last && *w->last != m->mode;
        w->last = m->mode;
      }
      if (!changed) return;
      if (auto s = w->sender.lock()) s->Ping();
    });
  }
  return sender;
}

}  // namespace agent
