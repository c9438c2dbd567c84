// What the station flow's sessions share: the slots the controller hands
// requests, decisions, fill labels and sticker codes through, the vial the
// release screen shows, the one way an unlink is sent and reported, and the
// chip reader. The flow owns one of each and hands them to the session it
// runs by reference.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "classify/classify.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/unbind.h"
#include "nfc/tag.h"
#include "station/controller.h"
#include "station/records.h"
#include "station/server.h"

namespace agent {

struct modeReq {
  station::WorkMode mode = station::WorkMode::Fill;
  // The reason as it came in, parsed there; only a batch void needs one.
  base::Expected<binding::Reason> reason;
};

// An operator's decision on the vial on the reader, its reason parsed where
// it came in (for release, relink and void).
struct Decision {
  station::Act act = station::Act::Cancel;
  std::string serial;
  binding::Reason reason = binding::Reason::Other;  // not read for a cancel
};

// How long the chip waits last. The defaults are the station's; tests
// shorten them.
struct ChipTimings {
  base::Duration wait = std::chrono::milliseconds(1200);         // one wait for a chip
  base::Duration retry = std::chrono::seconds(3);                // after a reader error
  base::Duration settle_pause = std::chrono::milliseconds(250);  // between looks at a vial still there
};

// Waits d or until ctx ends; true when the whole time passed.
bool sleepCtx(const base::Context& ctx, base::Duration d);

// The hand-offs from the controller to the running session. Each slot holds
// at most one item and a producer replaces what waits, so the newest
// request, decision, fill or serial wins and nobody blocks. All of them live
// under mu with one condition variable, so a session can wait on any mix of
// them and its context at once.
struct HandOffs {
  // Wakes every wait on mu when ctx ends. Taken before mu is: a context that
  // has ended already runs the callback at once, on this thread.
  [[nodiscard]] base::Context::Registration wakeOnDone(const base::Context& ctx);
  // A sticker code waits for arming arm; one for another arming is dropped
  // (mu held).
  bool freshSerial(std::uint64_t arm);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Context> cancel;  // the running session's context
  std::optional<modeReq> reqs;
  std::optional<Decision> decisions;
  std::optional<classify::FillData> fills;
  std::optional<std::string> serials;
  std::uint64_t serial_arm = 0;  // the arming serials was scanned for
  std::string relink;            // the serial whose corrected label is awaited
};

// The vial the release screen shows. Every vial record goes through here,
// so the flow knows what the screen shows; sticky results stay on screen
// until the operator presses next.
class VialScreen {
 public:
  explicit VialScreen(station::Server& ui) : ui_(ui) {}

  void show(station::Vial v);
  void stick(station::Vial v);
  void setSticky(bool b);
  // "Place the vial", unless a sticky result is showing.
  void showWaiting();
  // The screen for a station back to filling: "off", unless a warning that
  // the vial must not be handed out is still unread.
  void showOff();
  // "next" from the screen: clears the result it names, and nothing else.
  void next(const std::string& serial);

 private:
  void showLocked(station::Vial v);
  void showWaitingLocked();

  station::Server& ui_;
  std::mutex mu_;  // held while a vial record is published
  station::VialStep step_ = station::VialStep::Off;
  std::string serial_;
  bool warning_ = false;  // a sticky "warn" result: kept until read
  bool sticky_ = false;
};

// Sends a release or void on the flow's own context, then does what every
// place that asks for one does with its result (the cloud and queue
// indicators, the log lines, the pairing engine, the recent-link row) and
// returns the report for the asker's own screen.
class Unlinker {
 public:
  // ctx: the flow's own, not a session's: a decision once taken is carried
  // out even if the work mode changes meanwhile.
  Unlinker(station::Server& ui, std::shared_ptr<binding::Client> client, std::string station, base::Context ctx)
      : ui_(ui), client_(std::move(client)), station_(std::move(station)), ctx_(std::move(ctx)) {}

  UnlinkReport unlink(UnlinkFacts f);
  // The pairing engine's Forget, so a serial released here may pair again.
  void usePairing(std::function<void(const std::string&)> forget);
  void forgetPaired(const std::string& serial);

 private:
  station::Server& ui_;
  const std::shared_ptr<binding::Client> client_;
  const std::string station_;
  const base::Context ctx_;
  std::mutex mu_;
  std::function<void(const std::string&)> forget_;
};

// The chip reader as the sessions use it: waiting for a chip, reading it,
// waiting for it to leave, and the refusals shown when that fails.
class ChipReader {
 public:
  // tag may be null (a station without a reader).
  ChipReader(std::shared_ptr<nfc::Tag> tag, ReaderFlags& health, VialScreen& vial, station::Server& ui,
             ChipTimings timings)
      : tag_(std::move(tag)), health_(health), vial_(vial), ui_(ui), timings_(timings) {}

  bool present() const { return tag_ != nullptr; }
  nfc::Tag& tag() { return *tag_; }
  const ChipTimings& timings() const { return timings_; }

  void closeTag();
  // Waits for a chip; a reader error is reported once through onReaderError
  // for as long as it stays the same.
  bool awaitChipWith(const base::Context& ctx, const std::function<void(const base::Error&)>& onReaderError);
  // The same, with a reader error shown on the release screen.
  bool awaitChip(const base::Context& ctx);
  // Waits until the chip has left the reader.
  void settle(const base::Context& ctx);
  // Whether the reader answers, at one look, that no chip is on it. A
  // reader in trouble cannot tell, and answers false.
  bool readerClear(const base::Context& ctx);
  // Waits until the reader has found no chip for one whole wait; unlike
  // settle, a reader error is never taken for the chip having gone. False
  // when ctx ended first.
  bool awaitLift(const base::Context& ctx);
  // The serial on the chip; empty, with a refusal shown, when it is not one.
  std::string readChip(const base::Context& ctx);
  void refuseChip(const base::Error& err);
  // While a vial waits for its decision: false once it has left the reader.
  bool chipStillThere(const base::Context& ctx);
  // The chip on the reader is still the one read as serial with uid, read
  // afresh on ctx; on anything else a refusal is shown and false returned.
  bool sameChipStill(const base::Context& ctx, const std::string& serial, const nfc::Bytes& uid);

 private:
  const std::shared_ptr<nfc::Tag> tag_;
  ReaderFlags& health_;
  VialScreen& vial_;
  station::Server& ui_;
  const ChipTimings timings_;
};

// What a session is handed: the parts above and the station it runs on.
struct SessionParts {
  Screen& screen;
  station::Server& ui;
  HandOffs& slots;
  VialScreen& vial;
  ChipReader& chip;
  Unlinker& unlinks;
  const std::shared_ptr<binding::Client>& client;
  const std::string& station;
  // The flow's own context: what a decision once taken does is carried out
  // on it, even if the work mode changes meanwhile.
  const base::Context& own;
};

// A vial's result on the release screen.
station::Vial vialResult(const std::string& serial, std::string title, std::string message, station::Tone tone);

// The screens shared by release mode and the armed release.
extern const std::string kNotStock;
extern const std::string kKeyTitle;
extern const std::string kKeyLookup;
extern const std::string kAlreadyFree;
extern const std::string kNoCloud;
std::string notStock(const std::string& serial);

}  // namespace agent
