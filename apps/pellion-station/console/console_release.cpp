/*
 * Runs the release desk at the console: the operator places a vial, sees what its chip is bound
 * to, and releases it, releases and re-binds it, or voids it. Reader tasks put keyboard lines and
 * scanner scans into one bounded queue, and the session takes its answers from there one line at a
 * time. A vial goes from chip read to serial check, UID, cloud lookup and the operator's decision,
 * and then its chip is read again before a request is made. That order matters, because the
 * answers take time and the vial may have been swapped meanwhile. Batch mode fixes one reason at
 * the start and asks just for a confirmation per vial.
 */
#include "console/console_release.h"

#include <fmt/format.h>

#include <iostream>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/quote.h"
#include "classify/classify.h"
#include "flow/health.h"
#include "flow/submit.h"
#include "flow/unbind.h"
#include "nfc/errors.h"
#include "nfc/hex.h"
#include "pairing/engine.h"
#include "scanner/lines.h"
#include "scanner/stdin_source.h"
#include "serialcode/serialcode.h"

namespace agent {

// ---- Operator input ----

namespace {

// More lines than anyone types ahead; a reader waits while this many are
// queued.
constexpr std::size_t kWaitingMax = 1024;

}  // namespace

// The keyboard as the line splitter reads it: tells the input when the reader
// waits in a read, which is when every line of its earlier reads is queued.
class operatorInput::KeyboardStream : public scanner::Reader {
 public:
  explicit KeyboardStream(operatorInput& in) : in_(in) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    in_.setReading(true);
    auto n = in_.keyboard_->Read(buf);
    // The flag is down while the bytes just read are split and queued. Discard waits on exactly
    // that stretch, so lowering it later, or not at all, would let lines of this read slip past a
    // discard.
    in_.setReading(false);
    return n;
  }
  base::Status Close() override { return in_.keyboard_->Close(); }

 private:
  // The stream lives on the reader task's own stack, and the destructor joins that task, so the
  // input outlives this reference.
  operatorInput& in_;
};

// Either source may be null. With both null running_ starts at 0 and Next reports the end of input
// at once. The scans pointer is used by a reader task until that task stops, so the source has to
// outlive it.
operatorInput::operatorInput(std::shared_ptr<scanner::Reader> keyboard, scanner::Source* scans)
    : keyboard_(std::move(keyboard)) {
  // Wakes put and Discard, which both test stop_. The lock is taken so that the wake-up cannot
  // fall between a waiter's test of its condition and its going to sleep.
  stop_watch_ = stop_.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // Counted before the tasks start, because a reader whose source ends at once already takes
  // itself off this count.
  running_ = (keyboard_ ? 1 : 0) + (scans != nullptr ? 1 : 0);
  if (keyboard_) {
    readers_.Go([this](const base::Context&) {
      KeyboardStream stream(*this);
      (void)scanner::ReadLines(stream, scanner::LineEnds::Lf, scanner::kStdinLineMax,
                               [this](std::string line) { return put(std::string(serialcode::TrimSpace(line))); });
      // Reached when the keyboard ends and also when put refuses a line, so Next and Discard learn
      // of the stop either way.
      readerStopped(true);
    });
  }
  if (scans != nullptr) {
    // Scans join the same queue as typed lines, so a scanned label can answer a prompt just as
    // typing does. Unlike keyboard lines they are queued untrimmed.
    readers_.Go([this, scans](const base::Context& stop) {
      while (auto scan = scans->Scans().Receive(stop)) {
        if (!put(std::move(*scan))) break;
      }
      readerStopped(false);
    });
  }
}

// The tasks use the mutex, the queue and the counters, so they must have finished before those
// members are destroyed. Close comes first, since Join waits for tasks that may still be inside a
// read.
operatorInput::~operatorInput() {
  Close();
  readers_.Join();
}

// Blocks while 1024 lines are queued, which holds the reader back instead of dropping input.
// Returns false once the input is stopped; the line is then lost and the reader should end.
bool operatorInput::put(std::string line) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stop_.Done() || lines_.size() < kWaitingMax; });
  if (stop_.Done()) return false;
  lines_.push_back(std::move(line));
  // One condition variable serves waiters with different conditions (queue not empty, room in the
  // queue, keyboard reading again), so all of them are woken; waking one could pick a waiter that
  // has nothing to do.
  changed_.notify_all();
  return true;
}

void operatorInput::setReading(bool reading) {
  std::lock_guard lock(mu_);
  keyboard_reading_ = reading;
  changed_.notify_all();
}

// Takes one reader off the count. At 0 Next stops waiting on an empty queue, and keyboard_stopped_
// keeps Discard from waiting for a read that will not come.
void operatorInput::readerStopped(bool keyboard) {
  std::lock_guard lock(mu_);
  --running_;
  if (keyboard) keyboard_stopped_ = true;
  changed_.notify_all();
}

// Returns the oldest queued line, waiting for one if need be. Nothing comes back when ctx has
// ended, even with lines still queued, or when the queue is empty and no reader is left. Lines
// queued before the readers stopped are still handed out.
std::optional<std::string> operatorInput::Next(const base::Context& ctx) {
  if (ctx.Done()) return std::nullopt;
  // Declared before lock, so it is registered before mu_ is taken and destroyed after mu_ is
  // released; the callback takes mu_ itself.
  auto watch = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !lines_.empty() || running_ == 0 || ctx.Done(); });
  if (ctx.Done() || lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  // The line taken may have made room for a reader held back in put by a full queue.
  changed_.notify_all();
  return line;
}

// Drops what has arrived so far, scans included, and returns how many lines that was. If one
// keyboard read brought three lines and the splitter has queued one of them, the first pass drops
// 1, later passes drop the other 2 as they are queued, and the result is 3. Without a keyboard a
// single pass is enough.
int operatorInput::Discard(const base::Context& ctx) {
  auto watch = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  int dropped = 0;
  for (;;) {
    dropped += static_cast<int>(lines_.size());
    lines_.clear();
    // A splitter held back by a full queue can go on now. Without this wake-up it would not get to
    // its next read, and the wait below would not end.
    changed_.notify_all();
    // Lines of the keyboard's last read that the splitter still holds have
    // arrived too: wait until it reads again (or has stopped).
    if (!keyboard_ || keyboard_reading_ || keyboard_stopped_ || ctx.Done() || stop_.Done()) break;
    // Needs no condition of its own: whatever the wake-up was for, the loop clears the queue again
    // and repeats the tests under the same lock.
    changed_.wait(lock);
  }
  return dropped;
}

std::size_t operatorInput::Waiting() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

// Stops the readers but leaves the queue alone, so Next can still hand out what was queued. The
// destructor calls this again, so it has to stand being called twice.
void operatorInput::Close() {
  readers_.Stop();
  if (keyboard_) (void)keyboard_->Close();
}

// ---- Small helpers ----

namespace {

constexpr int kRuleWidth = 60;

// The form in which menu answers are compared: " Release " becomes "release".
std::string answerOf(std::string_view line) { return base::ToLowerASCII(serialcode::TrimSpace(line)); }

enum class Action { Skip, Release, Rebind, Void, Quit };
// What the main loop does after a vial: go on to the following one, or end the run.
enum class Next { Go, Quit };

// One run of release mode, with its tally. It keeps references to the context and the
// configuration, so both must outlive it.
class Session {
 public:
  Session(const base::Context& ctx, const releaseConfig& cfg)
      : ctx_(ctx), cfg_(cfg), out_(cfg.output != nullptr ? *cfg.output : std::cout) {}

  tally run();

 private:
  // Flushed at once because the prompts end without a newline and could otherwise stay in the
  // buffer while the program waits for the answer.
  void write(std::string_view s) {
    out_ << s;
    out_.flush();
  }
  // Nothing means the run was stopped or the input is over. The prompts take that as quit or
  // cancel, not as consent.
  std::optional<std::string> nextLine() { return cfg_.input.Next(ctx_); }

  void banner(std::string_view title, const std::vector<std::string>& lines);
  Next handleVial();
  void showBinding(const std::string& serial, const std::optional<binding::Binding>& b);
  std::pair<Action, binding::Reason> decide(const std::string& serial);
  Action chooseAction();
  std::optional<binding::Reason> chooseReason();
  bool confirmVoid(const std::string& serial, const std::optional<binding::Reason>& reason);
  Next carryOut(Action a, const std::string& serial, const binding::Reason& reason);
  // The chip on the reader is still the one read as serial with uid; says
  // why not on the console.
  bool sameChipStill(const std::string& serial, const nfc::Bytes& uid);
  Next rebind(const std::string& serial);
  // Submits the link; true when it was posted or saved in the queue.
  bool bind(const std::string& serial, const classify::FillData& fill);
  void notRebound(const std::string& serial);
  void refuseChip(const base::Error& err);
  void notAChoice(std::string_view typed) { write(fmt::format("  not a choice: {}\n", base::Quote(cutScan(typed)))); }
  void summarise();

  const base::Context& ctx_;
  const releaseConfig& cfg_;
  std::ostream& out_;
  // Set before the first vial in batch mode and unused otherwise.
  binding::Reason batch_reason_;
  tally t_;
};

const std::string& hashRule() {
  static const std::string r = "  " + std::string(kRuleWidth, '#');
  return r;
}
const std::string& dashRule() {
  static const std::string r = "  " + std::string(kRuleWidth, '-');
  return r;
}

// An empty string in lines gives a bare "#" row, used as a spacer.
void Session::banner(std::string_view title, const std::vector<std::string>& lines) {
  std::string s = fmt::format("\n{}\n  #  {}\n", hashRule(), title);
  for (const auto& l : lines) s += l.empty() ? "  #\n" : fmt::format("  #  {}\n", l);
  s += fmt::format("{}\n\n", hashRule());
  write(s);
}

// In batch mode the reason is settled before the first vial, from the configuration or the menu.
// Cancelling that menu ends the run with an empty tally and no summary.
tally Session::run() {
  if (cfg_.batch) {
    banner("BATCH VOID - every chip you confirm is retired FOREVER",
           {"Use this for returned-to-stock cleanup, where the labels have",
            "already been destroyed. Chips are NOT reusable afterwards."});
    if (cfg_.reason) {
      batch_reason_ = *cfg_.reason;
    } else {
      write("  this reason is applied to every vial in the batch.\n");
      auto chosen = chooseReason();
      if (!chosen) {
        base::Logf("stop", "batch void cancelled at the reason prompt");
        return t_;
      }
      batch_reason_ = *chosen;
    }
    write(fmt::format("  every vial in this batch is voided as: {} ({})\n", binding::ReasonLabel(batch_reason_),
                      binding::ReasonCode(batch_reason_)));
    base::Logf("start", "BATCH VOID mode: every confirmed chip is retired permanently, reason={}",
               binding::ReasonCode(batch_reason_));
  } else {
    base::Logf("start", "release mode: place a vial on the reader to see what it is bound to");
  }

  for (;;) {
    write("\n  place a vial on the reader, then press Enter    (q = quit)\n  > ");
    auto line = nextLine();
    // Anything but a quit word counts as the Enter that says the vial is in place, including a
    // stray scan.
    if (!line || isQuit(*line)) break;
    if (handleVial() == Next::Quit) break;
    // Ends the chip session, so the next vial is not read through the one opened for this vial. A
    // failure here is logged and the run goes on.
    if (auto st = cfg_.tag.Close(); !st) base::Logf("chip", "releasing the reader: {}", st.error());
  }
  summarise();
  return t_;
}

void Session::summarise() {
  base::Logf("stop", "released={} re-bound={} voided={} refused={} skipped={} queued={}", t_.released, t_.rebound,
             t_.voided, t_.refused, t_.skipped, t_.queued);
  std::string s = fmt::format("\n{}\n   SUMMARY\n", dashRule());
  s += fmt::format("     released   {}\n", t_.released);
  s += fmt::format("     re-bound   {}\n", t_.rebound);
  s += fmt::format("     voided     {}\n", t_.voided);
  s += fmt::format("     refused    {}\n", t_.refused);
  s += fmt::format("     skipped    {}\n", t_.skipped);
  if (t_.queued > 0) s += fmt::format("     QUEUED     {}  not confirmed by the server yet\n", t_.queued);
  s += fmt::format("{}\n", dashRule());
  write(s);
}

// Takes one vial from placing to result. A stop before a request is made counts as refused or, by
// the operator's choice, as skipped, and the run goes on. When a step failed because the run is
// ending, it returns Quit and counts nothing.
Next Session::handleVial() {
  auto present = cfg_.tag.WaitForCard(ctx_, cfg_.chipTimeout);
  // Passed on before the result is examined, so a failed wait reaches the reader's health flags as
  // well.
  cfg_.reader.noteReader(present);
  if (!present) {
    if (ctx_.Done()) return Next::Quit;
    ++t_.refused;
    banner("NO CHIP READ", {operatorMessage(present.error()), "Nothing was changed."});
    return Next::Go;
  }
  auto read = cfg_.tag.ReadSerial(ctx_);
  if (!read) {
    if (ctx_.Done()) return Next::Quit;
    ++t_.refused;
    refuseChip(read.error());
    return Next::Go;
  }
  // Normalized before it is checked, because the lookup, the request and the later comparison with
  // the chip all use this form.
  std::string serial = serialcode::Normalize(*read);
  if (auto valid = serialcode::Validate(serial); !valid) {
    ++t_.refused;
    base::Logf("chip", "REFUSED unreadable serial {}: {}", base::Quote(serial), valid.error());
    banner("CHIP DID NOT READ CLEANLY",
           {fmt::format("The chip read as {}, which is not a valid serial.", base::Quote(serial)),
            "Lift the vial, wipe the chip and the reader, and try again.", "Nothing was changed."});
    return Next::Go;
  }

  // The chip's UID, so that the chip acted on later is known to be this one.
  auto uid = cfg_.tag.UID(ctx_);
  if (!uid) {
    if (ctx_.Done()) return Next::Quit;
    ++t_.refused;
    refuseChip(uid.error());
    return Next::Go;
  }

  base::Logf("chip", "serial={}", serial);
  Looked found = lookUp(ctx_, cfg_.client, serial);
  switch (found.kind) {
    case LookedKind::Ended:
      return Next::Quit;
    case LookedKind::NotInRegistry:
      ++t_.refused;
      banner("THIS CHIP IS NOT PELLION STOCK",
             {fmt::format("Serial {} is not in the registry, so there is nothing", serial),
              "to release. It may be a chip from another system.", "Nothing was changed."});
      return Next::Go;
    case LookedKind::NotBound:
      ++t_.refused;
      banner("THIS CHIP IS ALREADY FREE",
             {fmt::format("Serial {} is in the registry but is not bound to a fill,", serial),
              "so there is nothing to release or void.", "Nothing was changed."});
      return Next::Go;
    case LookedKind::KeyRejected:
      ++t_.refused;
      banner("API KEY REJECTED",
             {"The endpoint will not answer with this key, so nothing can be",
              "looked up or released. Check api_key in pellion-agent.json.", "Nothing was changed."});
      return Next::Go;
    // The one case that goes on without knowing the binding: found.binding is not relied on, and
    // the operator is told to go by the printed label.
    case LookedKind::Offline:
      banner("OFFLINE - CANNOT CONFIRM WHAT THIS CHIP IS BOUND TO",
             {fmt::format("Serial {} reads fine, but the endpoint is unreachable.", serial),
              "Check the printed label yourself before you continue.",
              "Anything you do next will be queued and sent when the", "station is back online."});
      break;
    case LookedKind::Bound:
      break;
  }
  const std::optional<binding::Binding>& bound = found.binding;

  showBinding(serial, bound);
  auto [act, reason] = decide(serial);
  switch (act) {
    case Action::Quit:
      return Next::Quit;
    case Action::Skip:
      ++t_.skipped;
      base::Logf("skip", "serial={} left bound", serial);
      return Next::Go;
    // Release, Rebind and Void all come through here, so none of them is sent before the chip has
    // been read again.
    default:
      // The answers took a while: the vial on the reader now may not be the
      // one that was read and shown.
      if (!sameChipStill(serial, *uid)) {
        ++t_.refused;
        return Next::Go;
      }
      return carryOut(act, serial, reason);
  }
}

// Both the serial and the UID must match. A second chip that carries the same serial has another
// UID and is turned away. When the answer is false the operator has already been told why, and the
// caller does the counting.
bool Session::sameChipStill(const std::string& serial, const nfc::Bytes& uid) {
  // A fresh connect: a vial lifted meanwhile reads as no chip rather than as
  // a session that broke.
  (void)cfg_.tag.Close();
  auto now = cfg_.tag.UID(ctx_);
  // A failed UID read is carried over into read, so the branch below handles a failure of either
  // step.
  base::Expected<std::string> read = now ? cfg_.tag.ReadSerial(ctx_) : base::Fail(now.error());
  if (!read) {
    if (read.error().Is(nfc::ErrNoChip)) {
      base::Logf("chip", "REFUSED serial={}: the vial left the reader before it was changed", serial);
      banner("THE VIAL LEFT THE READER", {fmt::format("Serial {} was not changed: the chip is read again just", serial),
                                          "before the station acts, and it was gone. Place the vial on",
                                          "the reader again and start over.", "Nothing was changed."});
    } else {
      refuseChip(read.error());
    }
    return false;
  }
  std::string serial_now = serialcode::Normalize(*read);
  if (serial_now == serial && *now == uid) return true;
  base::Logf("chip", "REFUSED: reader now holds {} uid={}, expected {} uid={}", base::Quote(serial_now), nfc::Hex(*now),
             serial, nfc::Hex(uid));
  banner("A DIFFERENT CHIP IS ON THE READER",
         {fmt::format("The chip on the reader now is not the one read as {}.", serial),
          "Put that vial back on the reader and start over.", "Nothing was changed."});
  return false;
}

void Session::showBinding(const std::string& serial, const std::optional<binding::Binding>& b) {
  std::string s = fmt::format("\n{}\n", dashRule());
  if (b) {
    std::string sig(serialcode::TrimSpace(b->sig));
    s += "   THIS CHIP IS BOUND TO\n";
    s += fmt::format("     serial   {}\n", serial);
    s += fmt::format("     rx       {}\n", b->rx_number);
    s += fmt::format("     ndc      {}\n", b->ndc);
    // Trimming serves just the test for emptiness: a sig of blanks shows as "-", any other is
    // printed as it came.
    s += fmt::format("     sig      {}\n", sig.empty() ? "-" : b->sig);
    s += fmt::format("     filled   {}\n", filledAt(b->paired_at));
  } else {
    s += fmt::format("   CHIP {} - BINDING UNKNOWN (endpoint unreachable)\n", serial);
  }
  s += fmt::format("{}\n", dashRule());
  write(s);
}

// Turns the operator's answers into an action and its reason. With Skip and Quit the reason is
// empty and must not be used. Batch mode has no menu: a confirmed vial is voided and any other
// answer skips it, so quitting is done at the prompt for the next vial.
std::pair<Action, binding::Reason> Session::decide(const std::string& serial) {
  if (cfg_.batch) {
    if (confirmVoid(serial, batch_reason_)) return {Action::Void, batch_reason_};
    return {Action::Skip, {}};
  }
  Action a = chooseAction();
  if (a == Action::Quit || a == Action::Skip) return {a, {}};
  binding::Reason reason;
  if (cfg_.reason) {
    reason = *cfg_.reason;
  } else {
    auto chosen = chooseReason();
    // Cancelling the reason drops the chosen action too, so the vial stays bound.
    if (!chosen) return {Action::Skip, {}};
    reason = *chosen;
  }
  if (a == Action::Void && !confirmVoid(serial, reason)) return {Action::Skip, {}};
  return {a, reason};
}

// Asks until the answer is one it knows. The end of the input counts as quit, which keeps the loop
// from asking a closed input forever.
Action Session::chooseAction() {
  for (;;) {
    write(
        "\n  what now?\n"
        "    r   RELEASE             chip stays usable, bind it again later\n"
        "    b   RELEASE + RE-BIND   release, then scan the corrected fill QR now\n"
        "    v   VOID                label destroyed, retire this chip for good\n"
        "    s   skip this vial, leave it bound\n"
        "    q   quit\n"
        "  action> ");
    auto line = nextLine();
    if (!line) return Action::Quit;
    std::string a = answerOf(*line);
    if (a == "r" || a == "release") return Action::Release;
    if (a == "b" || a == "rebind") return Action::Rebind;
    if (a == "v" || a == "void") return Action::Void;
    if (a == "s" || a == "skip" || a == "x") return Action::Skip;
    if (a == "q" || a == "quit") return Action::Quit;
    notAChoice(*line);
  }
}

// Returns nothing on x, q or the end of the input. In the single-vial flow q here skips the vial
// without ending the run; at the start of a batch it calls the batch off.
std::optional<binding::Reason> Session::chooseReason() {
  const auto& reasons = binding::AllReasons();
  for (;;) {
    std::string menu = "\n  why?\n";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      menu += fmt::format("    {}   {}\n", i + 1, binding::ReasonLabel(reasons[i]));
    }
    menu += "    x   cancel, leave this vial bound\n  reason> ";
    write(menu);
    auto line = nextLine();
    if (!line) return std::nullopt;
    std::string a = answerOf(*line);
    if (a == "x" || a == "q") return std::nullopt;
    // Menu numbers start at 1, so "2" picks reasons[1]. Leaving out "0" keeps n - 1 from wrapping
    // below zero. A digit beyond the list falls through to ParseReason, as longer answers do.
    if (a.size() == 1 && a[0] >= '1' && a[0] <= '9') {
      std::size_t n = static_cast<std::size_t>(a[0] - '0');
      if (n <= reasons.size()) return reasons[n - 1];
    }
    if (auto parsed = binding::ParseReason(a)) return *parsed;
    notAChoice(*line);
  }
}

// Confirms on a lone y or Y, blanks around it aside. "yes", an empty line and the end of the input
// all mean no, because a void cannot be undone.
bool Session::confirmVoid(const std::string& serial, const std::optional<binding::Reason>& reason) {
  // A "y" typed before this question is shown (with the Enter that placed
  // the vial, say) answers nothing: what has arrived by now is dropped, and
  // only a line typed once the question is on the screen counts.
  if (int early = cfg_.input.Discard(ctx_); early > 0) {
    base::Logf("void", "ignored {} line(s) typed before the confirmation for serial={}", early, serial);
  }
  std::string s = fmt::format("\n  VOID retires serial {} permanently. There is no undo.\n", serial);
  if (reason) s += fmt::format("  reason: {} ({})\n", binding::ReasonLabel(*reason), binding::ReasonCode(*reason));
  s += "  type y to confirm, anything else to skip> ";
  write(s);
  auto line = nextLine();
  if (!line) return false;
  std::string_view a = serialcode::TrimSpace(*line);
  return a == "y" || a == "Y";
}

// Sends the request, reports it and counts it. A re-bind is a release first, so just Action::Void
// maps to the void mode.
Next Session::carryOut(Action a, const std::string& serial, const binding::Reason& reason) {
  const UnlinkMode mode = a == Action::Void ? UnlinkMode::Void : UnlinkMode::Release;
  UnlinkFacts f{.asked = UnlinkAsked::Console, .mode = mode, .serial = serial, .reason = reason};
  // Written before the outcome is known, hence the + 1: with 2 vials voided so far the text is "
  // (3 voided)". The counter itself moves further down, and only for a confirmed result.
  f.ok_suffix = mode == UnlinkMode::Void ? fmt::format(" ({} voided)", t_.voided + 1)
                                         : fmt::format(" ({} released)", t_.released + 1);
  f.answer = mode == UnlinkMode::Void ? cfg_.client.Void(serial, reason, cfg_.station, ctx_)
                                      : cfg_.client.Release(serial, reason, cfg_.station, ctx_);
  const UnlinkResult result = unlinkResultOf(f.answer);
  if (result == UnlinkResult::Queued) f.waiting = cfg_.client.PendingCount();
  UnlinkReport rep = reportUnlink(f);
  for (const LogLine& l : rep.log) base::LogTagged(l.tag, l.text);
  if (result == UnlinkResult::Queued) ++t_.queued;
  // A result that is not confirmed raises neither the voided nor the released count and is shown
  // as a banner instead of the one-line message.
  if (confirmed(result)) {
    ++(mode == UnlinkMode::Void ? t_.voided : t_.released);
    write(rep.console_line);
  } else {
    banner(rep.banner_title, rep.banner);
  }
  // The re-bind depends on stands(), the tally on confirmed(); they are separate tests, so keep
  // them apart. The value of rebind is passed up, because the input may end while it waits for the
  // label.
  if (a == Action::Rebind && stands(result)) return rebind(serial);
  return Next::Go;
}

// Links the chip just released to a new fill. By now the release has been made, so each way out
// that makes no link tells the operator or logs that the serial is left free. The vial is looked
// at again only once a usable fill label has been scanned.
Next Session::rebind(const std::string& serial) {
  write(fmt::format("\n  scan the corrected fill QR to re-bind {}   (x = leave the chip free)\n  > ", serial));
  for (;;) {
    auto line = nextLine();
    if (!line) {
      // The input ended or the run was stopped: the release stands alone.
      notRebound(serial);
      return Next::Quit;
    }
    // A quit word at this prompt ends the re-bind, not the run; the main loop then asks for the
    // next vial.
    if (isQuit(*line) || answerOf(*line) == "x") {
      base::Logf("rebind", "skipped; serial={} left free", serial);
      return Next::Go;
    }
    classify::Scan scan = classify::Classify(*line);
    // The fill is dereferenced further down, so its presence is tested along with the kind. A
    // wrong scan costs nothing and the prompt is repeated.
    if (scan.kind != classify::Kind::Fill || !scan.fill) {
      write("  that is not a fill QR. Scan the corrected label, or x to stop.\n  > ");
      continue;
    }
    // A fresh connect: a vial lifted since the release reads as no chip
    // rather than as a session that broke.
    (void)cfg_.tag.Close();
    auto read = cfg_.tag.ReadSerial(ctx_);
    if (read) {
      std::string now = serialcode::Normalize(*read);
      if (now != serial) {
        base::Logf("rebind", "REFUSED: reader now holds {}, expected {}", base::LogText(now), serial);
        banner("A DIFFERENT CHIP IS ON THE READER", {fmt::format("Expected {}, found {}.", serial, now),
                                                     fmt::format("Serial {} is released but NOT re-bound.", serial),
                                                     "Put the right vial back on the reader and bind it again."});
        return Next::Go;
      }
    } else if (read.error().Is(nfc::ErrNoChip)) {
      // An empty reader does not contradict the expected serial, and the link needs just that
      // serial, as nothing is written to the chip here. A different chip or another read error
      // does stop the re-bind.
      base::Logf("rebind", "chip lifted before re-bind; binding serial={} anyway", serial);
      write(fmt::format("  (vial lifted - re-binding {}, the chip you just released)\n", serial));
    } else {
      base::Logf("rebind", "REFUSED: could not re-read the chip: {}", read.error());
      refuseChip(read.error());
      write(fmt::format("  serial {} is released but NOT re-bound.\n", serial));
      return Next::Go;
    }
    if (!bind(serial, *scan.fill)) notRebound(serial);
    return Next::Go;
  }
}

void Session::notRebound(const std::string& serial) {
  base::Logf("rebind", "serial={} released but NOT re-bound", serial);
  write(fmt::format("  serial {} is released but NOT re-bound.\n", serial));
}

// Builds the pair with the present time as its pairing time, so the new link does not carry over
// the time of the old fill.
bool Session::bind(const std::string& serial, const classify::FillData& fill) {
  pairing::Pair pair;
  pair.Serial = serial;
  pair.Fill = fill;
  pair.PairedAt = base::Now();
  binding::Result r = submitPair(cfg_.screen, cfg_.client, cfg_.station, pair);
  // Only a link the cloud took, or one saved in the queue for it, is a
  // re-bind; a refused key, a serial bound elsewhere meanwhile or a request
  // neither sent nor saved links the chip to nothing of this fill.
  bool linked = r.outcome == binding::Outcome::Posted || (r.outcome == binding::Outcome::Queued && r.Saved());
  if (!linked) return false;
  ++t_.rebound;
  base::Logf("rebind", "serial={} rx={} ndc={} ({} re-bound)", serial, base::LogText(fill.RxNumber),
             base::LogText(fill.NDC), t_.rebound);
  return true;
}

// Logs and shows the error without counting it. handleVial raises the refused count itself, while
// a re-bind stopped by a read error leaves that count alone, its release having been dealt with
// already.
void Session::refuseChip(const base::Error& err) {
  base::Logf("chip", "REFUSED: {}", err);
  // Stacked chips get their own banner in place of the one-line operator text, because the danger
  // is a patient reading someone else's label.
  if (err.Is(nfc::ErrMultipleChips)) {
    banner("STOP - MORE THAN ONE NFC CHIP ON THE READER",
           {"This vial is carrying more than one label. A phone will read",
            "whichever chip it likes, so the patient can be shown ANOTHER", "PATIENT'S MEDICATION.", "",
            "Peel the old label off the vial, then present it again.",
            "Nothing was written, bound, released or voided.", "", fmt::format("({})", err)});
    return;
  }
  banner("CHIP COULD NOT BE READ", {operatorMessage(err), "Nothing was changed."});
}

}  // namespace

// Ignores case and surrounding blanks, so " Quit " ends the run at the vial prompt. An empty line
// is not a quit; there it means that the vial is in place.
bool isQuit(std::string_view line) {
  std::string a = answerOf(line);
  return a == "q" || a == "quit" || a == "exit";
}

// A time for which localMinute gives no text shows as "-", like an empty sig.
std::string filledAt(const base::Time& t) {
  std::string at = localMinute(t);
  return at.empty() ? "-" : at;
}

tally runReleaseMode(const base::Context& ctx, const releaseConfig& cfg) { return Session(ctx, cfg).run(); }

}  // namespace agent
