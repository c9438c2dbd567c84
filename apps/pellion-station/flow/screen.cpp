/*
 * Turns what the fill flow is doing into station records and publishes them to the local station
 * server, together with the settings text, the day's count of linked vials and the sentences staff
 * read for errors. startStationUI builds and starts the server, which a Screen can then take over
 * and close; a Screen made without one still keeps the count. Fill publishers start from the
 * label's fields, add a state and hand the record on. Short-lived states also arm a timer that
 * later publishes "ready"; timer_mu_ guards the slot that holds it, and the destructor stops it
 * before closing the server.
 */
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

// Starts a fresh record from the label, so fields a publisher does not set keep their defaults and
// nothing carries over from the record before.
station::State uiFields(const classify::FillData& fill) {
  station::State s;
  s.rx = fill.RxNumber;
  s.ndc = fill.NDC;
  s.sig = fill.Sig;
  return s;
}

// Matches runs of eight or more uppercase hex digits standing as a word of their own: "04A1B2C3"
// matches, "04a1b2c3" and the six-digit "04A1B2" do not. The regex is built on first use and never
// destroyed, so the reference stays good for iterators that keep a pointer to it.
const std::regex& chipUIDPattern() {
  static const std::regex* re = new std::regex(R"(\b[0-9A-F]{8,}\b)");
  return *re;
}

constexpr std::size_t kMaxUIDs = 4;

}  // namespace

// Binds to loopback, so only programs on this machine can connect. Port 0 or a negative one gives
// 8478.
std::string uiListenAddress(int port) { return fmt::format("127.0.0.1:{}", port < 1 ? kDefaultUIPort : port); }

base::Expected<station::Server> startStationUI(StationUIOptions o) {
  int port = o.port < 1 ? kDefaultUIPort : o.port;
  std::vector<station::ReasonOption> reasons;
  for (const auto& r : binding::AllReasons())
    reasons.push_back({std::string(binding::ReasonCode(r)), std::string(binding::ReasonLabel(r))});
  // Must come before the settings are moved into the server options below, and uses the resolved
  // port, so a request for port 0 shows as 8478.
  o.settings.ui_port = port;

  station::ServerOptions so;
  so.addr = uiListenAddress(port);
  so.version = std::move(o.version);
  so.station = std::move(o.station);
  so.pharmacy = std::move(o.pharmacy);
  so.flow = o.flow;
  so.mode_idle = o.mode_idle;
  so.arm_by = o.arm_by;
  so.reasons = std::move(reasons);
  so.settings = std::move(o.settings);
  so.day_count = std::move(o.day_count);
  so.alerts_file = std::move(o.alerts_file);
  auto server = station::New(std::move(so));
  if (!server) return base::Fail(server.error());
  // A server that was created but fails to start is dropped here; the caller gets only the error.
  if (auto st = server->Start(); !st) return base::Fail(st.error());
  std::string url = server->URL();
  base::Logf("ui", "station UI on {} (pop-up card: {}mini)", url, url);
  return std::move(*server);
}

// count_ ends up non-null whichever way it is built, which is why countLink and linkedToday use it
// without a check.
Screen::Screen(std::shared_ptr<station::DayCount> count)
    : count_(count ? std::move(count) : std::make_shared<station::DayCount>()) {}

// Members initialise in declaration order, so server_ must stay declared before count_: the count
// is read from server_, because the parameter has already been moved from.
Screen::Screen(station::Server server)
    : server_(std::move(server)),
      count_(server_.DayCounter() ? server_.DayCounter() : std::make_shared<station::DayCount>()) {}

station::DayTally Screen::linkedToday() {
  // The server reads the count on its own clock.
  if (server_) return {server_.Stats().linked_today, server_.LastLinked()};
  // Without a server this Screen supplies the time itself, as countLink does when it adds.
  return count_->Today(base::Now());
}

// A link counts once, when it is saved: posted, or written to the offline
// queue. A queued link is a vial finished and handed out like a posted one,
// and the replay that later sends it (perhaps another day, perhaps from
// another process of this station) never counts it again.
void Screen::countLink(std::int64_t pending) {
  // Only the server is given the pending number; the in-memory count takes just the time of the
  // link.
  if (server_) {
    server_.Linked(pending);
  } else {
    count_->Add(base::Now());
  }
}

// The timer's callback holds a bare pointer to this Screen and publishes through server_, so it
// has to be finished before either goes away.
Screen::~Screen() {
  stopReadyTimer();
  (void)server_.Close();
}

// Takes the timer out of the slot under the lock and stops it after the lock is released. The slot
// is then empty, so calling this with no timer armed does nothing.
void Screen::stopReadyTimer() {
  std::optional<base::Timer> t;
  {
    std::lock_guard lock(timer_mu_);
    t.swap(timer_);
  }
  if (t) t->Stop();
}

void Screen::publish(station::State s) { server_.Publish(std::move(s)); }

station::Settings stationSettings(const std::string& configPath, const std::string& endpoint, const std::string& port,
                                  int baud, bool sim, const std::string& readerHint, ReaderFlags& reader) {
  station::Settings s;
  s.endpoint = endpoint;
  // A serial port wins over sim: "COM3" at 9600 gives "COM3 at 9600 baud" even when sim is set.
  if (!port.empty()) {
    s.scanner = fmt::format("{} at {} baud", port, baud);
  } else if (sim) {
    s.scanner = "keyboard wedge (--sim)";
  } else {
    s.scanner = "keyboard wedge";
  }
  s.reader = uiReaderName(readerHint, reader);
  s.config_file = configPath;
  // Without a config path there is no file for edits to go to, so the settings are shown
  // read-only.
  s.editable = !configPath.empty();
  return s;
}

// A failed listing and an empty one read the same; the listing error itself is not shown.
std::string readerNameFrom(const base::Expected<std::vector<std::string>>& readers, const std::string& hint) {
  if (readers && !readers->empty()) {
    if (hint.empty()) return readers->front();
    for (const auto& name : *readers) {
      // The hint is a case-sensitive part of the name and the first match wins: with "Reader A 0"
      // and "Reader B 0", the hint "B 0" picks the second, while "Reader" picks the first.
      if (name.find(hint) != std::string::npos) return name;
    }
    return hint + " (not found right now)";
  }
  if (hint.empty()) return "none found";
  return hint + " (not found right now)";
}

std::string uiReaderName(const std::string& hint, ReaderFlags& reader) {
  auto readers = nfc::ListReaders();
  // Notes whether any reader is listed, even if none matches the hint, so the flag can be true
  // while the name says "not found right now".
  reader.noteReaderPresent(readers && !readers->empty());
  return readerNameFrom(readers, hint);
}

void Screen::uiControls(bool controls, bool tap) {
  server_.SetControls(controls);
  server_.SetTap(tap);
}

void Screen::uiScanner(station::ScannerState state, const std::string& port, const std::string& message) {
  server_.SetScanner(state, port, message);
}

void Screen::uiReady() {
  stopReadyTimer();
  publishReady();
}

void Screen::publishReady() {
  station::State s;
  s.state = station::FillState::Ready;
  publish(std::move(s));
}

// Shows a record for d, then returns to "ready": uiOutOfOrder, for instance, holds its refusal for
// six seconds. The record is published before the timer is armed, so even a very short d cannot
// put "ready" ahead of it.
void Screen::uiTransient(base::Duration d, station::State record) {
  stopReadyTimer();
  publish(std::move(record));
  // Catches a timer that another thread armed between the stop above and the lock below;
  // overwriting it in place would destroy it with the lock held.
  std::optional<base::Timer> old;
  {
    std::lock_guard lock(timer_mu_);
    old.swap(timer_);
    // The call leaves the timer in place, so that stopping it (a newer
    // state, or the screen going) still waits for the call.
    timer_.emplace(d, [this] { publishReady(); });
  }
  // Stopped only once the lock is released, since stopping can wait for a call under way.
  if (old) old->Stop();
}

void Screen::uiOutOfOrder() {
  station::State s;
  s.state = station::FillState::RefusedOrder;
  uiTransient(kOutOfOrderShown, std::move(s));
}

void Screen::uiFillPending(const classify::FillData& fill, bool replaced, const base::Time& deadline) {
  // A "ready" left over from an earlier transient state would otherwise wipe the fill card while
  // staff look for the sticker.
  stopReadyTimer();
  station::State s = uiFields(fill);
  s.state = station::FillState::Fill;
  s.message = "Scan the sticker barcode";
  s.replaced = replaced;
  if (!deadline.IsZero()) s.deadline = base::FormatRFC3339(deadline);
  publish(std::move(s));
}

void Screen::uiLabelExpired(const classify::FillData& fill) {
  station::State s = uiFields(fill);
  s.state = station::FillState::Expired;
  uiTransient(kExpiredShown, std::move(s));
}

void Screen::uiFillCaptured(const classify::FillData& fill, const std::string& message) {
  station::State s = uiFields(fill);
  s.state = station::FillState::Fill;
  s.message = message;
  publish(std::move(s));
}

// Words the refusal by work mode. An armed station can be cancelled, so that text offers Cancel;
// the others tell staff to finish on the screen that holds the station.
std::string Screen::heldOffMessage(station::WorkMode work) {
  if (work == station::WorkMode::VoidTap) {
    return "This station is armed to release the next vial it is shown, so the fill label was not taken. No serial "
           "was used and no chip was written. " +
           server_.ArmDoing() + ", or press Cancel, then scan the label again.";
  }
  // These defaults serve any mode other than VoidTap and BatchVoid, so a new work mode gets the
  // release wording until it has its own branch.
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

// Arms no timer, so this call does not schedule a return to "ready".
void Screen::uiHeldOff(const classify::FillData& fill, station::WorkMode work) {
  station::State s = uiFields(fill);
  s.state = station::FillState::HeldOff;
  s.message = heldOffMessage(work);
  publish(std::move(s));
}

void Screen::uiWriting(const classify::FillData& fill, const std::string& serial, station::FillStep step) {
  station::State s = uiFields(fill);
  s.state = station::FillState::Writing;
  s.step = step;
  s.serial = serial;
  publish(std::move(s));
}

void Screen::uiStopped(station::FillState state, const std::string& serial, const std::string& message,
                       const std::vector<std::string>& uids, const classify::FillData& fill) {
  station::State s = uiFields(fill);
  s.state = state;
  s.serial = serial;
  s.message = message;
  s.uids = uids;
  publish(std::move(s));
}

// Maps the outcome of a bind to a card state, the cloud indicator and, for Posted and Queued only,
// one more on the day's count. The cloud indicator is set before the record is published, and the
// count follows it. pending is ignored for refusals.
void Screen::uiSubmitted(binding::Outcome outcome, std::int64_t pending, const std::string& serial,
                         const classify::FillData& fill, LinkedBy by, const std::string& queuedNote) {
  station::Server& ui = server_;
  station::State s = uiFields(fill);
  s.serial = serial;
  bool sticker = by == LinkedBy::Sticker;
  switch (outcome) {
    case binding::Outcome::Posted:
      ui.SetCloud(true);
      s.state = station::FillState::Bound;
      ui.Publish(std::move(s));
      countLink(pending);
      return;
    case binding::Outcome::Queued:
      ui.SetCloud(false);
      s.state = station::FillState::Queued;
      s.message = queuedNote;
      ui.Publish(std::move(s));
      countLink(pending);
      return;
    case binding::Outcome::AlreadyBound:
      // A refusal is still an answer, so the cloud counts as reachable here and for a rejected
      // key.
      ui.SetCloud(true);
      s.state = station::FillState::WriteFailed;
      if (sticker) {
        // No chip was written: the sticker's serial is already taken.
        s.step = station::FillStep::Sticker;
        s.message = "Its serial already belongs to another fill. Scan the label again with a fresh sticker.";
      } else if (by == LinkedBy::WrittenChip) {
        // This chip now opens another fill's directions, so the text must warn against handing the
        // vial out, which the plain wording does not.
        s.message = uiWrittenAlreadyBoundMessage();
      } else {
        s.message = uiAlreadyBoundMessage();
      }
      ui.Publish(std::move(s));
      return;
    case binding::Outcome::KeyRejected:
      ui.SetCloud(true);
      s.state = station::FillState::WriteFailed;
      if (sticker) s.step = station::FillStep::Sticker;
      s.message = uiBindKeyRejectedMessage();
      ui.Publish(std::move(s));
      return;
    default:
      // The card and the cloud indicator stay as they were.
      return;  // not an outcome of a bind
  }
}

// Does not touch the day's count, because the link was neither posted nor queued.
void Screen::uiNotSaved(const std::string& serial, const classify::FillData& fill) {
  station::Server& ui = server_;
  station::State s = uiFields(fill);
  s.serial = serial;
  ui.SetCloud(false);
  s.state = station::FillState::WriteFailed;
  s.message = uiNotSavedMessage();
  ui.Publish(std::move(s));
}

// Looks the error up by kind, not by its message text. Rows are tried from the top and the first
// match wins, so if an error can match two kinds, the row to be shown must stand higher.
std::string uiMessage(const base::Error& err) {
  struct Row {
    const base::ErrorKind& kind;
    const char* text;
  };
  static const Row rows[] = {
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
  // Reached by any error without a row above, so a new error kind shows this general text until it
  // gets its own.
  return "The chip write did not finish.";
}

std::string uiNotSavedMessage() {
  return "The cloud could not be reached and this station could not save the link either, so the vial was not "
         "linked. Set the chip aside and scan the label again with a fresh chip.";
}

std::string uiAlreadyBoundMessage() {
  return "The cloud already has this serial linked to a fill, so nothing was changed. Set the chip aside and scan "
         "the label again with a fresh chip.";
}

std::string uiWrittenAlreadyBoundMessage() {
  return "The cloud already has this serial linked to another fill, and the chip now carries it, so it opens that "
         "fill's directions. Nothing was linked to this label. Do not hand this vial out: peel the chip off (or put "
         "it in the bin) and scan the label again with a fresh chip.";
}

std::string uiBindKeyRejectedMessage() {
  return "The cloud would not accept this station's key, so the vial was not linked. Ask the pharmacist to check "
         "api_key in pellion-agent.json.";
}

std::string uiLinkedChipMessage() {
  return "The chip on the reader is already linked (it may be the vial just done), so nothing was written and "
         "nothing was linked. Lift that vial off the reader and place the next one, or release it first, then scan "
         "the label again. No serial was used up.";
}

// A rejected key and an exhausted block need someone to act, so each names its remedy; other
// failures fall through to the advice to scan again.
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

// Reads the UIDs out of the error's message text, so it depends on how that message is written. No
// error, or a message without a match, gives an empty list; a UID named twice is listed twice.
std::vector<std::string> uiChipUIDs(const std::optional<base::Error>& err) {
  std::vector<std::string> out;
  if (!err) return out;
  const std::string& msg = err->message();
  // The size check ends the scan once four are collected, leaving later matches out. The iterators
  // point into msg and the shared pattern, so both must outlive the loop.
  for (auto it = std::sregex_iterator(msg.begin(), msg.end(), chipUIDPattern());
       it != std::sregex_iterator() && out.size() < kMaxUIDs; ++it) {
    out.push_back(it->str());
  }
  return out;
}

}  // namespace agent
