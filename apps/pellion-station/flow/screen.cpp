#include "flow/screen.h"

#include <mutex>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"
#include "base/timer.h"
#include "binding/reason.h"
#include "flow/health.h"
#include "nfc/errors.h"
#include "nfc/pcsc.h"
#include "serials/provider.h"

namespace agent {
namespace {

station::ServerSlot& slot() {
  static station::ServerSlot* s = new station::ServerSlot();  // read until the very end
  return *s;
}

// Raised once, by the first server that starts.
const base::Context& screenReady() {
  static const base::Context* ready = new base::Context(base::Context::WithCancel(base::Context::Background()));
  return *ready;
}

// The ready timer: brings the fill card back to "ready" after a transient
// state. Stopping waits for a call under way, so that call's "ready" never
// lands after a newer state; it is therefore never stopped with the mutex
// held, because the call itself takes the mutex.
struct readyTimerState {
  std::mutex mu;
  std::optional<base::Timer> timer;
};

readyTimerState& readyTimer() {
  static readyTimerState* r = new readyTimerState();  // its call may come at any time
  return *r;
}

void stopReadyTimer() {
  std::optional<base::Timer> t;
  {
    std::lock_guard lock(readyTimer().mu);
    t.swap(readyTimer().timer);
  }
  if (t) t->Stop();
}

void publish(station::State s) { stationUI().Publish(std::move(s)); }

station::State uiFields(const classify::FillData& fill) {
  station::State s;
  s.rx = fill.RxNumber;
  s.ndc = fill.NDC;
  s.sig = fill.Sig;
  return s;
}

const std::regex& chipUIDPattern() {
  static const std::regex* re = new std::regex(R"(\b[0-9A-F]{8,}\b)");
  return *re;
}

constexpr std::size_t kMaxUIDs = 4;

}  // namespace

station::Server stationUI() { return slot().Load(); }

void setStationUI(station::Server s) { slot().Store(std::move(s)); }

bool waitStationScreenReady(base::Duration d) { return screenReady().WaitFor(d); }

std::string uiListenAddress(int port) { return fmt::format("127.0.0.1:{}", port < 1 ? kDefaultUIPort : port); }

base::Status startStationUI(StationUIOptions o) {
  int port = o.port < 1 ? kDefaultUIPort : o.port;
  std::vector<station::ReasonOption> reasons;
  for (const auto& r : binding::AllReasons()) reasons.push_back({r.Code(), r.Label()});
  o.settings.ui_port = port;

  station::ServerOptions so;
  so.addr = uiListenAddress(port);
  so.version = std::move(o.version);
  so.station = std::move(o.station);
  so.pharmacy = std::move(o.pharmacy);
  so.flow = std::move(o.flow);
  so.mode_idle = o.modeIdle;
  so.arm_by = std::move(o.armBy);
  so.reasons = std::move(reasons);
  so.settings = std::move(o.settings);
  auto server = station::New(std::move(so));
  if (!server) return base::Fail(server.error());
  if (auto st = server->Start(); !st) return st;

  setStationUI(*server);
  screenReady().Cancel();  // a one-shot signal: later raises change nothing
  std::string url = server->URL();
  base::Logf("ui", "station UI on {} (pop-up card: {}mini)", url, url);
  return {};
}

void stopStationUI() {
  station::Server s = slot().Take();
  if (!s) return;
  // The server holds the station flow as its controller, and the flow holds
  // the server: let go of the controller so both can be freed.
  s.SetController(nullptr);
  (void)s.Close();
}

station::Settings stationSettings(const std::string& configPath, const std::string& endpoint, const std::string& port,
                                  int baud, bool sim, const std::string& readerHint) {
  station::Settings s;
  s.endpoint = endpoint;
  if (!port.empty()) {
    s.scanner = fmt::format("{} at {} baud", port, baud);
  } else if (sim) {
    s.scanner = "keyboard wedge (--sim)";
  } else {
    s.scanner = "keyboard wedge";
  }
  s.reader = uiReaderName(readerHint);
  s.config_file = configPath;
  s.editable = !configPath.empty();
  return s;
}

std::string readerNameFrom(const base::Expected<std::vector<std::string>>& readers, const std::string& hint) {
  if (readers && !readers->empty()) {
    if (hint.empty()) return readers->front();
    for (const auto& name : *readers) {
      if (name.find(hint) != std::string::npos) return name;
    }
    return hint + " (not found right now)";
  }
  if (hint.empty()) return "none found";
  return hint + " (not found right now)";
}

std::string uiReaderName(const std::string& hint) {
  auto readers = nfc::ListReaders();
  noteReaderPresent(readers && !readers->empty());
  return readerNameFrom(readers, hint);
}

void uiControls(bool controls, bool tap) {
  station::Server ui = stationUI();
  ui.SetControls(controls);
  ui.SetTap(tap);
}

void uiScanner(const std::string& state, const std::string& port, const std::string& message) {
  stationUI().SetScanner(state, port, message);
}

void uiReady() {
  stopReadyTimer();
  station::State s;
  s.state = "ready";
  publish(std::move(s));
}

void uiTransient(base::Duration d, station::State record) {
  stopReadyTimer();
  publish(std::move(record));
  std::optional<base::Timer> old;
  {
    std::lock_guard lock(readyTimer().mu);
    old.swap(readyTimer().timer);
    readyTimer().timer.emplace(d, [] { uiReady(); });
  }
  if (old) old->Stop();
}

void uiOutOfOrder() {
  station::State s;
  s.state = "refused_order";
  uiTransient(kOutOfOrderShown, std::move(s));
}

void uiFillPending(const classify::FillData& fill, bool replaced, const base::Time& deadline) {
  stopReadyTimer();
  station::State s = uiFields(fill);
  s.state = "fill";
  s.message = "Scan the sticker barcode";
  s.replaced = replaced;
  if (!deadline.IsZero()) s.deadline = base::FormatRFC3339(deadline);
  publish(std::move(s));
}

void uiLabelExpired(const classify::FillData& fill) {
  station::State s = uiFields(fill);
  s.state = "expired";
  uiTransient(kExpiredShown, std::move(s));
}

void uiFillCaptured(const classify::FillData& fill, const std::string& message) {
  station::State s = uiFields(fill);
  s.state = "fill";
  s.message = message;
  publish(std::move(s));
}

std::string heldOffMessage(station::WorkMode work) {
  if (work == station::WorkMode::VoidTap) {
    return "This station is armed to release the next vial it is shown, so the fill label was not taken. No serial "
           "was used and no chip was written. " +
           stationUI().ArmDoing() + ", or press Cancel, then scan the label again.";
  }
  std::string activity = "releasing a vial";
  std::string screen = "Release and Void";
  if (work == station::WorkMode::BatchVoid) {
    activity = "running a batch void";
    screen = "Batch Void";
  }
  return "This station is " + activity +
         " right now, so the fill label was not taken. No serial was used and no chip was written. Finish on the " +
         screen + " screen, then scan the label again.";
}

void uiHeldOff(const classify::FillData& fill, station::WorkMode work) {
  station::State s = uiFields(fill);
  s.state = "held_off";
  s.message = heldOffMessage(work);
  publish(std::move(s));
}

void uiWriting(const classify::FillData& fill, const std::string& serial, const std::string& step) {
  station::State s = uiFields(fill);
  s.state = "writing";
  s.step = step;
  s.serial = serial;
  publish(std::move(s));
}

void uiStopped(const std::string& state, const std::string& serial, const std::string& message,
               const std::vector<std::string>& uids, const classify::FillData& fill) {
  station::State s = uiFields(fill);
  s.state = state;
  s.serial = serial;
  s.message = message;
  s.uids = uids;
  publish(std::move(s));
}

void uiSubmitted(binding::Outcome outcome, std::int64_t pending, const std::string& serial,
                 const classify::FillData& fill, linkedBy by, const std::string& queuedNote) {
  station::Server ui = stationUI();
  station::State s = uiFields(fill);
  s.serial = serial;
  bool sticker = by == linkedBy::Sticker;
  switch (outcome) {
    case binding::Outcome::Posted:
      ui.SetCloud(true);
      s.state = "bound";
      ui.Publish(std::move(s));
      ui.Linked(pending);
      return;
    case binding::Outcome::Queued:
      ui.SetCloud(false);
      s.state = "queued";
      s.message = queuedNote;
      ui.Publish(std::move(s));
      ui.SetQueued(pending);
      return;
    case binding::Outcome::AlreadyBound:
      ui.SetCloud(true);
      s.state = "write_failed";
      if (sticker) {
        // No chip was written: the sticker's serial is already taken.
        s.step = "sticker";
        s.message = "Its serial already belongs to another fill. Scan the label again with a fresh sticker.";
      } else {
        s.message =
            "The cloud already has this serial linked to a fill, so nothing was changed. Set the chip aside and scan "
            "the label again with a fresh chip.";
      }
      ui.Publish(std::move(s));
      return;
    case binding::Outcome::KeyRejected:
      ui.SetCloud(true);
      s.state = "write_failed";
      if (sticker) s.step = "sticker";
      s.message =
          "The cloud would not accept this station's key, so the vial was not linked. Ask the pharmacist to check "
          "api_key in pellion-agent.json.";
      ui.Publish(std::move(s));
      return;
    default:
      return;  // not an outcome of a bind
  }
}

void uiNotSaved(const std::string& serial, const classify::FillData& fill) {
  station::Server ui = stationUI();
  station::State s = uiFields(fill);
  s.serial = serial;
  ui.SetCloud(false);
  s.state = "write_failed";
  s.message =
      "The cloud could not be reached and this station could not save the link either, so the vial was not linked. "
      "Set the chip aside and scan the label again with a fresh chip.";
  ui.Publish(std::move(s));
}

std::string uiMessage(const base::Error& err) {
  struct row {
    const base::ErrorKind& kind;
    const char* text;
  };
  static const row rows[] = {
      {nfc::ErrMultipleChips,
       "This vial answers as two chips, which usually means a new label went on over an old one. A patient's phone "
       "could read either chip, so nothing was written and nothing was linked."},
      {nfc::ErrStackCheckUnsupported,
       "This reader cannot check a vial for stacked chips, so nothing was written. Use the ACR1252U (or the "
       "ACR122U)."},
      {nfc::ErrSessionLost,
       "The reader stopped talking to the chip after the stacked-chip check, so nothing was written. Lift the vial "
       "off the reader and place it again."},
      {nfc::ErrHeldChipUnheard,
       "The reader could not hear this vial's chip when it checked for stacked chips, so nothing was written. Lift "
       "the vial off the reader and place it again."},
      {nfc::ErrForeignChip, "That chip is not an Corvane tag."},
      {nfc::ErrNoURIRecord, "That chip is blank: it carries no Corvane serial."},
      {nfc::ErrNoReader,
       "No NFC reader was found. Plug the ACR1252U (or the ACR122U) into a USB port, then scan the label again."},
      {nfc::ErrNoChip, "No chip was placed on the reader for this fill."},
      {nfc::ErrChipRemoved,
       "The chip lost contact before the write finished. Lay the next chip flat and hold it still."},
      {nfc::ErrChipChanged, "A different chip landed on the reader part way through the write."},
      {nfc::ErrVerifyMismatch, "The chip did not read back what was written to it. Put that chip in the bin."},
      {nfc::ErrCapacity, "The address is too long for this chip."},
      {base::ErrCanceled, "The station is shutting down."},
  };
  for (const auto& r : rows) {
    if (err.Is(r.kind)) return r.text;
  }
  return "The chip write did not finish.";
}

std::string uiLinkedChipMessage() {
  return "The chip on the reader is already linked (it may be the vial just done), so nothing was written and "
         "nothing was linked. Lift that vial off the reader and place the next one, or release it first, then scan "
         "the label again. No serial was used up.";
}

std::string uiClaimMessage(const base::Error& err) {
  if (err.Is(serials::ErrKeyRejected)) {
    return "The cloud would not accept this station's key, so no serial could be assigned. Ask the pharmacist to "
           "check api_key in pellion-agent.json.";
  }
  if (err.Is(serials::ErrBlockExhausted)) {
    return "This station has run out of serials to write. Get it back online, or refill serial_block in "
           "pellion-agent.json.";
  }
  return "No serial could be assigned for this fill, so nothing was written. Scan the label again.";
}

std::vector<std::string> uiChipUIDs(const std::optional<base::Error>& err) {
  std::vector<std::string> out;
  if (!err) return out;
  const std::string& msg = err->message();
  for (auto it = std::sregex_iterator(msg.begin(), msg.end(), chipUIDPattern());
       it != std::sregex_iterator() && out.size() < kMaxUIDs; ++it) {
    out.push_back(it->str());
  }
  return out;
}

}  // namespace agent
