/*
 * Keeps the latest station records in memory and passes each change to in-process observers and to
 * the open pages. A change usually follows one path: update the record under mu, copy it, release
 * the lock, then hand the copy to Send; a page that opens later gets the stored records from
 * Snapshot. Work-mode and arming changes come from the arbiter and the arming, which two watcher
 * threads poll for time-outs, and mode changes are also passed to the controller. Server is a thin
 * handle that forwards to a shared Impl. New builds the server, Start may succeed once, and Close
 * is final.
 */
#include "station/server.h"

#include <chrono>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "station/net.h"
#include "station/server_impl.h"

namespace station {
namespace {

constexpr std::size_t kMaxBatchRows = 500;
// An arming is polled, not timed exactly, so one that has run out can stay up for about this much
// longer.
constexpr auto kArmWatchEvery = std::chrono::milliseconds(250);
constexpr auto kCloseLimit = std::chrono::seconds(2);
constexpr std::string_view kIdleMessage =
    "Nothing happened for a while, so this station went back to filling. Start it again when you need it.";

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Members are initialised in the order the struct declares them, so clock must stay declared
// before arbiter and arming, which are built from it. No lock is taken here because no other
// thread can know the object yet.
Server::Impl::Impl(ServerOptions o)
    : clock(o.clock ? o.clock : Clock(base::Now)),
      ping_every(o.ping_every > base::Duration::zero() ? o.ping_every : std::chrono::seconds(25)),
      alert_book(o.alerts_file),
      day_count(o.day_count ? std::move(o.day_count) : std::make_shared<DayCount>()),
      lists(""),
      arbiter(o.mode_idle, clock, o.ticks),
      arming(o.arm_window, o.arm_by, clock, o.ticks),
      done(base::Context::WithCancel(base::Context::Background())) {
  base::Time now = clock();
  std::string ts = Stamp(now);
  status = Status{true, o.version, o.station, o.pharmacy, o.flow, o.reasons, alert_book.All()};
  state.state = FillState::Ready;
  state.ts = ts;
  scanner.state = station::ScannerState::Keyboard;
  scanner.ts = ts;
  vial.step = VialStep::Off;
  vial.ts = ts;
  batch.ts = ts;
  // The caller's settings are taken whole first and the shared fields written over them, so status
  // and settings start out with the same pharmacy, station, version and flow.
  settings = std::move(o.settings);
  settings.pharmacy = o.pharmacy;
  settings.station = o.station;
  settings.version = o.version;
  settings.flow = o.flow;
  settings.ts = ts;
  mode = arbiter.State("");
  arm = arming.State();
  lists = DayLists(base::FormatDate(now));
  stats.linked_today = day_count->Today(now).linked;
}

// For a server that was already closed this only reads the stored result; otherwise it stops the
// threads before the members they use are destroyed.
Server::Impl::~Impl() { Close(); }

// Callers must not hold mu: it is taken here to copy the observers and is not recursive. Observers
// run on the caller's thread, and when an arming change is announced that thread may hold
// arm_gate, so an observer must not call back into an operation that takes the gate.
void Server::Impl::Send(const Record& r) {
  std::vector<Observer> copy;
  {
    std::lock_guard lock(mu);
    copy = observers;
  }
  // Running the copy without the lock lets an observer query the server or publish through it. The
  // bus is also reached without mu, because Snapshot takes mu while the bus's lock is held and the
  // opposite order here could deadlock.
  for (const auto& fn : copy) fn(r);
  bus.Publish(std::make_shared<const std::string>(Frame(r)));
}

void Server::Impl::RefreshDayCount() {
  // The count is read before mu is taken, since that read may wait on a file; the same order is
  // kept wherever the day's count goes into the stats.
  const std::int64_t linked = day_count->Today(clock()).linked;
  std::lock_guard lock(mu);
  stats.linked_today = linked;
}

std::vector<SharedFrame> Server::Impl::Snapshot() {
  std::vector<Record> records;
  {
    std::lock_guard lock(mu);
    // All records are copied under one lock, so a new page starts from a single consistent moment.
    // The two lists are added only when they hold something, and the frames are built after the
    // lock is released.
    records = {status, mode, arm, settings, state, scanner, vial, batch, stats};
    if (!lists.activity().empty()) records.push_back(Activity{lists.activity(), NowStamp()});
    if (!lists.links().empty()) records.push_back(Links{lists.links(), NowStamp()});
  }
  std::vector<SharedFrame> frames;
  frames.reserve(records.size());
  for (const auto& r : records) frames.push_back(std::make_shared<const std::string>(Frame(r)));
  return frames;
}

// The pointer is read and the call counted under one lock, so SetController cannot swap the
// controller between the two. The lease can be neither copied nor moved; it is built directly in
// the caller's variable, so each counted call is given back exactly once.
Server::Impl::ControllerLease Server::Impl::CurrentController() {
  std::lock_guard lock(controller_mu);
  if (controller != nullptr) ++controller_calls;
  return ControllerLease(this, controller);
}

Server::Impl::ControllerLease::~ControllerLease() {
  // A lease without a controller was never counted, so it must not lower the count.
  if (impl_ == nullptr) return;
  std::lock_guard lock(impl_->controller_mu);
  // Only the last call to end wakes SetController, which waits for the count to reach zero.
  if (--impl_->controller_calls == 0) impl_->controller_idle.notify_all();
}

std::string Server::Impl::CurrentAddr() {
  std::lock_guard lock(mu);
  return addr;
}

// The record is stored before it is sent, so a page that connects in between finds the new mode in
// its snapshot. The arbiter is asked before mu is taken, which keeps its lock and the server's
// from nesting here.
void Server::Impl::AnnounceMode(std::string message) {
  ModeState rec = arbiter.State(std::move(message));
  {
    std::lock_guard lock(mu);
    mode = rec;
  }
  Send(rec);
}

void Server::Impl::AnnounceArm() {
  ArmState rec = arming.State();
  {
    std::lock_guard lock(mu);
    arm = rec;
  }
  Send(rec);
}

base::Status Server::Impl::RequestMode(station::WorkMode m, const std::string& r) {
  auto changed = arbiter.Request(m, r);
  if (!changed) return base::Fail(changed.error());
  // A request that changes nothing is a success without an announcement or a call to the
  // controller. On a change the pages hear of it first, then the controller is called; the lease
  // lasts until the if statement ends, so SetController waits for EnterMode to return.
  if (*changed) {
    AnnounceMode("");
    if (auto c = CurrentController()) c->EnterMode(m, r);
  }
  return {};
}

// Ends the arming and returns to filling, or just clears what the arming still shows; false means
// there was neither to do. The gate is held across RequestMode and is not recursive, so a
// controller's EnterMode must not call Arm, Disarm, FinishArm, ArmedScan or AbandonArm on the same
// thread.
bool Server::Impl::Disarm(const std::string& message) {
  std::lock_guard gate(arm_gate);
  if (arming.Cancel(message)) {
    AnnounceArm();
    (void)RequestMode(WorkMode::Fill, "");
    return true;
  }
  // Here only the arming record changes, so the work mode is left as it is.
  if (arming.Clear()) {
    AnnounceArm();
    return true;
  }
  return false;
}

void Server::Impl::ModeWatcher() {
  const auto period = arbiter.WatchPeriod();
  // WaitFor returns true once done is cancelled, which ends the loop at once instead of after a
  // full period.
  while (!done.WaitFor(period)) {
    if (arbiter.Expire()) {
      AnnounceMode(std::string(kIdleMessage));
      // The arbiter has already made the change in Expire, so the controller is told directly;
      // going through RequestMode would ask for a mode that is already set.
      if (auto c = CurrentController()) c->EnterMode(WorkMode::Fill, "");
    }
  }
}

void Server::Impl::ArmWatcher() {
  while (!done.WaitFor(kArmWatchEvery)) {
    if (arming.Due()) Disarm(std::string(kDisarmTimedOut));
  }
}

base::Status Server::Impl::Start() {
  {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(base::Error(base::ErrClosed).Wrap("station: start"));
    if (started) return base::Fail(base::Error::Msg("station: already started"));
  }
  // The socket is opened before started is set, so a failed listen leaves the server unstarted and
  // Start can be tried again.
  auto sock = net::Listen(listen.ip, listen.port);
  if (!sock) return base::Fail(sock.error().Wrapf("station: listen on {}", listen.addr).With(ErrListen));
  auto local = net::LocalEndpoint(*sock);
  {
    std::lock_guard lock(mu);
    // The address is read back from the bound socket and replaces the requested one that New
    // stored, so Addr and URL give the real endpoint from here on.
    addr = JoinHostPort(local.ip, local.port);
    started = true;
  }
  http->Serve(*sock);
  watchers.Go([this](const base::Context&) { ModeWatcher(); });
  watchers.Go([this](const base::Context&) { ArmWatcher(); });
  return {};
}

base::Status Server::Impl::Close() {
  // The lock is held for the whole shutdown, so a second caller waits for the first to finish and
  // then gets the same result.
  std::lock_guard once(close_mu);
  if (close_ran) return close_result;
  close_ran = true;
  // The done signal first: it ends every event stream, so the HTTP side has
  // only short requests left when it stops.
  done.Cancel();
  bool was_started;
  {
    std::lock_guard lock(mu);
    was_started = started;
    // Set even when the server never started, so that a later Start fails with ErrClosed.
    closed = true;
  }
  if (was_started) {
    http->Drain();
    // Requests still running after kCloseLimit turn the result into a deadline error, but the
    // shutdown goes on: Abort and the joining of the watchers follow either way.
    if (!http->WaitFor(kCloseLimit)) {
      close_result = base::Fail(base::Error(base::ErrDeadlineExceeded).Wrap("station: shutdown"));
    }
    http->Abort();
  }
  watchers.Stop();
  watchers.Join();
  return close_result;
}

void Server::Impl::Publish(State s) {
  if (s.ts.empty()) s.ts = NowStamp();
  std::optional<Links> links;
  {
    std::lock_guard lock(mu);
    state = s;
    // The links are copied under the same lock that recorded the state, and only when Record
    // reports that they changed. They are sent after the state that changed them.
    if (lists.Record(s, base::FormatDate(Now()))) links = Links{lists.links(), NowStamp()};
  }
  Send(s);
  if (links) Send(*links);
}

base::Status Server::Impl::Arm() {
  std::lock_guard gate(arm_gate);
  // Pressed again while armed renews that arming; armed outside its work
  // mode, the old arming is over and this is a new one.
  if (!arming.Arm(arbiter.Mode() != WorkMode::VoidTap)) return base::Fail(ErrStillReleasing);
  // If the mode is refused, the arming just made is taken back and announced, so no arming is left
  // waiting without its work mode. On success the pages get the mode record before the arming
  // record.
  if (auto st = RequestMode(WorkMode::VoidTap, ""); !st) {
    arming.Cancel("");
    AnnounceArm();
    return st;
  }
  AnnounceArm();
  return {};
}

bool Server::Impl::CancelPending() {
  std::function<bool()> fn;
  {
    std::lock_guard lock(mu);
    // The callback is copied out and called without mu, so it may publish through this server.
    // With none set, the answer is that nothing was cancelled.
    fn = pending_canceller;
  }
  return fn ? fn() : false;
}

void Server::Impl::PublishVial(Vial v) {
  if (v.ts.empty()) v.ts = NowStamp();
  {
    std::lock_guard lock(mu);
    vial = v;
  }
  Send(v);
}

void Server::Impl::PublishBatch(Batch b) {
  if (b.ts.empty()) b.ts = NowStamp();
  // Keeps the last 500 rows: with 620 rows the first 120 are erased and rows 121 to 620 stay. The
  // size check comes first because end() minus 500 would be out of range for a shorter batch.
  if (b.rows.size() > kMaxBatchRows) b.rows.erase(b.rows.begin(), b.rows.end() - kMaxBatchRows);
  {
    std::lock_guard lock(mu);
    batch = b;
  }
  Send(b);
}

void Server::Impl::SetCloud(bool online) {
  Status rec;
  {
    std::lock_guard lock(mu);
    // An unchanged value sends nothing, so callers may report the same state repeatedly without
    // flooding the pages.
    if (status.cloud == online) return;
    status.cloud = online;
    rec = status;
  }
  Send(rec);
}

void Server::Impl::Linked(std::int64_t queued) {
  // Add counts the link and returns the day's new total, so the stats take that total instead of
  // raising a number of their own that could miss links counted elsewhere.
  const std::int64_t linked = day_count->Add(clock()).linked;
  station::Stats rec;
  {
    std::lock_guard lock(mu);
    stats.linked_today = linked;
    stats.queued = queued;
    rec = stats;
  }
  Send(rec);
}

// The first check spares the count's read when the queue length is unchanged. The lock is then
// released for that read and taken again to store both numbers together.
void Server::Impl::SetQueued(std::int64_t queued) {
  {
    std::lock_guard lock(mu);
    if (stats.queued == queued) return;
  }
  // Read afresh: a new day, or links another process of this station
  // counted, show with the new queue length.
  const std::int64_t linked = day_count->Today(clock()).linked;
  station::Stats rec;
  {
    std::lock_guard lock(mu);
    stats.linked_today = linked;
    stats.queued = queued;
    rec = stats;
  }
  Send(rec);
}

void Server::Impl::SetScanner(station::ScannerState scanner_state, std::string port, std::string message) {
  station::Scanner rec;
  {
    std::lock_guard lock(mu);
    if (scanner.state == scanner_state && scanner.port == port && scanner.message == message) return;
    scanner = station::Scanner{scanner_state, std::move(port), std::move(message), NowStamp()};
    rec = scanner;
  }
  Send(rec);
}

// The member pointer picks which switch to change, so controls and tap share one compare, store
// and send path.
void Server::Impl::SetSetting(bool Settings::*field, bool on) {
  Settings rec;
  {
    std::lock_guard lock(mu);
    if (settings.*field == on) return;
    settings.*field = on;
    settings.ts = NowStamp();
    rec = settings;
  }
  Send(rec);
}

void Server::Impl::SetPharmacy(std::string name) {
  Status st;
  Settings se;
  {
    std::lock_guard lock(mu);
    // The name is held in two records; both change under one lock so that no snapshot can show
    // them with different names.
    status.pharmacy = name;
    settings.pharmacy = std::move(name);
    settings.ts = NowStamp();
    st = status;
    se = settings;
  }
  Send(st);
  Send(se);
}

void Server::Impl::AddAlert(Alert a) {
  a.ts = NowStamp();
  base::Logf("alert", "{} serial={} rx={}: {}", a.title, a.serial, base::Quote(a.rx), a.message);
  // The book's lock is never held with the server's: the file is written
  // without keeping the server waiting.
  auto all = alert_book.Add(std::move(a));
  Status rec;
  {
    std::lock_guard lock(mu);
    status.alerts = std::move(all);
    rec = status;
  }
  Send(rec);
}

bool Server::Impl::ReadAlert(const std::string& id) {
  // An empty result means no unread alert has this id, and nothing is sent. Otherwise it is the
  // list that remains, which replaces the one in the status.
  auto all = alert_book.Read(id);
  if (!all) return false;
  Status rec;
  {
    std::lock_guard lock(mu);
    status.alerts = std::move(*all);
    rec = status;
  }
  Send(rec);
  return true;
}

station::Stats Server::Impl::CurrentStats() {
  const std::int64_t linked = day_count->Today(clock()).linked;
  std::lock_guard lock(mu);
  stats.linked_today = linked;
  return stats;
}

station::Scanner Server::Impl::CurrentScanner() {
  std::lock_guard lock(mu);
  return scanner;
}

base::Time Server::Impl::CurrentLastLinked() { return day_count->Today(clock()).last; }

void Server::Impl::SetController(Controller* c) {
  // The server lock is not held: a call under way may publish through this
  // server while it is waited for.
  std::unique_lock lock(controller_mu);
  // The pointer is changed before the wait, so no new call can reach the old controller. With null
  // no further calls are counted and the count can only fall. The wait releases controller_mu,
  // which the leases need in order to end.
  controller = c;
  controller_idle.wait(lock, [this] { return controller_calls == 0; });
}

void Server::Impl::AddObserver(Observer fn) {
  if (!fn) return;
  std::vector<Record> current;
  const std::int64_t linked = day_count->Today(clock()).linked;
  {
    std::lock_guard lock(mu);
    // Registering and copying under one lock leaves no gap: a change stored before this point is
    // in the copy, and one stored after it reaches the observer through Send. Settings, vial,
    // batch and the lists are not replayed.
    observers.push_back(fn);
    stats.linked_today = linked;
    current = {status, mode, arm, state, stats, scanner};
  }
  for (const auto& r : current) fn(r);
}

void Server::Impl::SetPendingCanceller(std::function<bool()> fn) {
  std::lock_guard lock(mu);
  pending_canceller = std::move(fn);
}

bool Server::Impl::ArmedTap() {
  // Nothing serves an arming outside its work mode (the idle time-out, or
  // another way back to filling, may have ended it already).
  if (arbiter.Mode() != WorkMode::VoidTap) return false;
  if (!arming.Tap()) return false;
  AnnounceArm();
  return true;
}

bool Server::Impl::ArmedScan(std::uint64_t* id) {
  bool applied;
  {
    std::lock_guard gate(arm_gate);
    // Mode check and tap are one step under the gate, so a Disarm or FinishArm cannot come between
    // them. Outside the void-tap mode Tap is not called and id keeps its old value, so callers
    // should read it only when the result is true.
    applied = arbiter.Mode() == WorkMode::VoidTap && arming.Tap(id);
  }
  if (applied) AnnounceArm();
  return applied;
}

bool Server::Impl::AbandonArm(std::uint64_t id, const std::string& message) {
  std::lock_guard gate(arm_gate);
  // The id ties the call to one arming, so a session that ends late does not end a newer arming
  // than its own.
  if (!arming.Abandon(id, message)) return false;
  AnnounceArm();
  return true;
}

void Server::Impl::ArmReading(const std::string& serial) {
  if (arming.Reading(serial)) AnnounceArm();
}

bool Server::Impl::ScanWhileArmed() {
  if (!arming.Scanned()) return false;
  AnnounceArm();
  return true;
}

// The outcome is announced before filling is requested, so pages get the result ahead of the mode
// change. A refused mode request is ignored, as the result stands either way.
void Server::Impl::FinishArm(const std::string& serial, const std::string& title, const std::string& message,
                             Tone tone) {
  std::lock_guard gate(arm_gate);
  arming.Finish(serial, title, message, tone);
  AnnounceArm();
  (void)RequestMode(WorkMode::Fill, "");
}

void Server::Impl::FinishUnlink(const std::string& serial, bool ok, const std::string& note) {
  if (serial.empty()) return;
  std::optional<Links> links;
  {
    std::lock_guard lock(mu);
    // Links go out only when the lists report a change, so a serial they do not act on causes no
    // traffic.
    if (lists.FinishUnlink(serial, ok, note, NowStamp())) links = Links{lists.links(), NowStamp()};
  }
  if (links) Send(*links);
}

// ---- The handle: every operation forwards to the server, and the absent
// server answers the value given here.

template <typename Fn, typename R>
R Server::Forward(Fn&& fn, R absent) const {
  // The absent value is built by the caller even when there is a server, so it should be cheap and
  // free of side effects.
  if (!impl_) return absent;
  // A const handle still gives a non-const Impl, which is how const queries such as Stats can
  // refresh stored values.
  return std::forward<Fn>(fn)(*impl_);
}

template <typename Fn>
void Server::Forward(Fn&& fn) const {
  if (impl_) std::forward<Fn>(fn)(*impl_);
}

base::Status Server::Start() {
  // Starting an absent server is an error, although most other operations quietly do nothing,
  // because the caller would otherwise believe that something is listening.
  return Forward([](Impl& i) { return i.Start(); }, base::Status(base::Fail(base::Error::Msg("station: no server"))));
}
base::Status Server::Close() {
  return Forward([](Impl& i) { return i.Close(); }, base::Status());
}
std::string Server::Addr() const {
  return Forward([](Impl& i) { return i.CurrentAddr(); }, std::string());
}
std::string Server::URL() const {
  return Forward([](Impl& i) { return fmt::format("http://{}/", i.CurrentAddr()); }, std::string());
}

void Server::Publish(State s) {
  Forward([&](Impl& i) { i.Publish(std::move(s)); });
}
void Server::PublishVial(Vial v) {
  Forward([&](Impl& i) { i.PublishVial(std::move(v)); });
}
void Server::PublishBatch(Batch b) {
  Forward([&](Impl& i) { i.PublishBatch(std::move(b)); });
}
void Server::Log(std::string line) {
  // Log lines are sent but not stored, so a page opened later does not see earlier ones.
  Forward([&](Impl& i) { i.Send(station::Log{std::move(line), i.NowStamp()}); });
}
void Server::SetCloud(bool online) {
  Forward([&](Impl& i) { i.SetCloud(online); });
}
void Server::Linked(std::int64_t queued) {
  Forward([&](Impl& i) { i.Linked(queued); });
}
void Server::SetQueued(std::int64_t queued) {
  Forward([&](Impl& i) { i.SetQueued(queued); });
}
void Server::SetScanner(station::ScannerState state, std::string port, std::string message) {
  Forward([&](Impl& i) { i.SetScanner(state, std::move(port), std::move(message)); });
}
void Server::SetControls(bool on) {
  Forward([&](Impl& i) { i.SetSetting(&Settings::controls, on); });
}
void Server::SetTap(bool on) {
  Forward([&](Impl& i) { i.SetSetting(&Settings::tap, on); });
}
void Server::SetPharmacy(std::string name) {
  Forward([&](Impl& i) { i.SetPharmacy(std::move(name)); });
}

void Server::AddAlert(Alert a) {
  Forward([&](Impl& i) { i.AddAlert(std::move(a)); });
}
bool Server::ReadAlert(const std::string& id) {
  return Forward([&](Impl& i) { return i.ReadAlert(id); }, false);
}
std::vector<Alert> Server::Alerts() const {
  return Forward([](Impl& i) { return i.alert_book.All(); }, std::vector<Alert>());
}

station::Stats Server::Stats() const {
  return Forward([](Impl& i) { return i.CurrentStats(); }, station::Stats());
}
station::Scanner Server::ScannerState() const {
  return Forward([](Impl& i) { return i.CurrentScanner(); }, station::Scanner());
}
base::Time Server::LastLinked() const {
  return Forward([](Impl& i) { return i.CurrentLastLinked(); }, base::Time());
}
std::shared_ptr<DayCount> Server::DayCounter() const {
  // The caller gets shared ownership, so the counter stays valid after the server is gone.
  return Forward([](Impl& i) { return i.day_count; }, std::shared_ptr<DayCount>());
}

void Server::SetController(Controller* c) {
  Forward([&](Impl& i) { i.SetController(c); });
}
void Server::AddObserver(Observer fn) {
  Forward([&](Impl& i) { i.AddObserver(std::move(fn)); });
}
void Server::SetPendingCanceller(std::function<bool()> fn) {
  Forward([&](Impl& i) { i.SetPendingCanceller(std::move(fn)); });
}
bool Server::CancelPending() {
  return Forward([](Impl& i) { return i.CancelPending(); }, false);
}

base::Status Server::RequestMode(station::WorkMode mode, const std::string& reason) {
  return Forward([&](Impl& i) { return i.RequestMode(mode, reason); }, base::Status());
}
station::WorkMode Server::WorkMode() const {
  return Forward([](Impl& i) { return i.arbiter.Mode(); }, station::WorkMode::Fill);
}
void Server::TouchMode() {
  Forward([](Impl& i) { i.arbiter.Touch(); });
}
bool Server::ClaimFill() {
  return Forward([](Impl& i) { return i.arbiter.Claim(); }, true);
}
void Server::ReleaseFill() {
  Forward([](Impl& i) { i.arbiter.Release(); });
}

base::Status Server::Arm() {
  return Forward([](Impl& i) { return i.Arm(); }, base::Status());
}
bool Server::Disarm(const std::string& message) {
  return Forward([&](Impl& i) { return i.Disarm(message); }, false);
}
bool Server::ArmedTap() {
  return Forward([](Impl& i) { return i.ArmedTap(); }, false);
}
bool Server::ArmedScan(std::uint64_t* id) {
  return Forward([&](Impl& i) { return i.ArmedScan(id); }, false);
}
std::uint64_t Server::ArmId() const {
  return Forward([](Impl& i) { return i.arming.Id(); }, std::uint64_t{0});
}
bool Server::AbandonArm(std::uint64_t id, const std::string& message) {
  return Forward([&](Impl& i) { return i.AbandonArm(id, message); }, false);
}
void Server::ArmReading(const std::string& serial) {
  Forward([&](Impl& i) { i.ArmReading(serial); });
}
bool Server::ScanWhileArmed() {
  return Forward([](Impl& i) { return i.ScanWhileArmed(); }, false);
}
void Server::FinishArm(const std::string& serial, const std::string& title, const std::string& message, Tone tone) {
  Forward([&](Impl& i) { i.FinishArm(serial, title, message, tone); });
}
std::string Server::ArmDoing() const {
  return Forward([](Impl& i) { return i.arming.Doing(); }, std::string(kDoingTap));
}

void Server::FinishUnlink(const std::string& serial, bool ok, const std::string& note) {
  Forward([&](Impl& i) { i.FinishUnlink(serial, ok, note); });
}

std::size_t Server::Pages() const {
  return Forward([](Impl& i) { return i.bus.Size(); }, std::size_t{0});
}

base::Expected<Server> New(ServerOptions opts) {
  auto listen = CheckListenAddress(opts.addr);
  if (!listen) return base::Fail(listen.error());
  // A work mode that ran out before its arming would end the armed release
  // while the arming still waits for a vial: the idle limit is at least the
  // arming window.
  const base::Duration window = opts.arm_window > base::Duration::zero() ? opts.arm_window : kDefaultArmWindow;
  // With an idle limit of 20 s and an arming window of 45 s, the limit becomes 45 s.
  if (opts.mode_idle > base::Duration::zero() && opts.mode_idle < window) {
    base::Logf("ui", "mode_idle {} is shorter than the arming window {}; using {}",
               base::FormatDuration(opts.mode_idle), base::FormatDuration(window), base::FormatDuration(window));
    opts.mode_idle = window;
  }
  // Read before opts is moved into the server on the next line; anything else needed from opts
  // must be taken before that too.
  std::size_t max_connections = opts.max_connections > 0 ? opts.max_connections : HttpServer::kMaxConnections;
  auto impl = std::make_shared<Server::Impl>(std::move(opts));
  // The constructor leaves listen, addr and http unset and Start relies on them, so an Impl is
  // ready for use only after these steps.
  impl->listen = *listen;
  impl->addr = listen->addr;
  impl->http = std::make_unique<HttpServer>(max_connections);
  impl->Routes();
  return Server(std::move(impl));
}

ControllerGuard::ControllerGuard(Server server, Controller& c) : server_(std::move(server)) {
  server_.SetController(&c);
}

// This clears the controller and does not restore an earlier one, so guards on the same server
// should not overlap. The guard's own handle keeps the server alive until then.
ControllerGuard::~ControllerGuard() { server_.SetController(nullptr); }

}  // namespace station
