#include "station/server.h"

#include <chrono>

#include "station/net.h"
#include "station/server_impl.h"

namespace station {
namespace {

constexpr std::size_t kMaxBatchRows = 500;
constexpr auto kArmWatchEvery = std::chrono::milliseconds(250);
constexpr auto kCloseLimit = std::chrono::seconds(2);
constexpr std::string_view kIdleMessage =
    "Nothing happened for a while, so this station went back to filling. Start it again when you need it.";

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : clock(o.clock ? o.clock : Clock(base::Now)),
      ping_every(o.ping_every > base::Duration::zero() ? o.ping_every : std::chrono::seconds(25)),
      lists(""),
      arbiter(o.mode_idle, clock),
      arming(o.arm_window, o.arm_by, clock),
      done(base::Context::WithCancel(base::Context::Background())) {
  base::Time now = clock();
  std::string ts = Stamp(now);
  status = Status{true, o.version, o.station, o.pharmacy, o.flow, o.reasons};
  state.state = "ready";
  state.ts = ts;
  scanner.state = "keyboard";
  scanner.ts = ts;
  vial.step = "off";
  vial.ts = ts;
  batch.ts = ts;
  settings = std::move(o.settings);
  settings.pharmacy = o.pharmacy;
  settings.station = o.station;
  settings.version = o.version;
  settings.flow = o.flow;
  settings.ts = ts;
  mode = arbiter.State("");
  arm = arming.State();
  link_day = base::FormatDate(now);
  lists = DayLists(link_day);
}

Server::Impl::~Impl() { Close(); }

void Server::Impl::Send(const Record& r) {
  std::vector<Observer> copy;
  {
    std::lock_guard lock(mu);
    copy = observers;
  }
  for (const auto& fn : copy) fn(r);
  bus.Publish(std::make_shared<const std::string>(Frame(r)));
}

void Server::Impl::RollLinkDay() {
  std::string today = base::FormatDate(clock());
  if (today != link_day) {
    link_day = today;
    stats.linked_today = 0;
  }
}

std::vector<SharedFrame> Server::Impl::Snapshot() {
  std::vector<Record> records;
  {
    std::lock_guard lock(mu);
    RollLinkDay();
    records = {status, mode, arm, settings, state, scanner, vial, batch, stats};
    if (!lists.activity().empty()) records.push_back(Activity{lists.activity(), NowStamp()});
    if (!lists.links().empty()) records.push_back(Links{lists.links(), NowStamp()});
  }
  std::vector<SharedFrame> frames;
  frames.reserve(records.size());
  for (const auto& r : records) frames.push_back(std::make_shared<const std::string>(Frame(r)));
  return frames;
}

std::shared_ptr<Controller> Server::Impl::CurrentController() {
  std::lock_guard lock(mu);
  return controller;
}

std::string Server::Impl::CurrentAddr() {
  std::lock_guard lock(mu);
  return addr;
}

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

base::Status Server::Impl::RequestMode(const std::string& m, const std::string& r) {
  auto changed = arbiter.Request(m, r);
  if (!changed) return base::Fail(changed.error());
  if (*changed) {
    AnnounceMode("");
    if (auto c = CurrentController()) c->EnterMode(m, r);
  }
  return {};
}

bool Server::Impl::Disarm(const std::string& message) {
  std::lock_guard gate(arm_gate);
  if (arming.Cancel(message)) {
    AnnounceArm();
    (void)RequestMode(std::string(kModeFill), "");
    return true;
  }
  if (arming.Clear()) {
    AnnounceArm();
    return true;
  }
  return false;
}

void Server::Impl::ModeWatcher() {
  const auto period = arbiter.WatchPeriod();
  while (!done.WaitFor(period)) {
    if (arbiter.Expire()) {
      AnnounceMode(std::string(kIdleMessage));
      if (auto c = CurrentController()) c->EnterMode(std::string(kModeFill), "");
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
  auto sock = net::Listen(listen.ip, listen.port);
  if (!sock) return base::Fail(sock.error().Wrapf("station: listen on {}", listen.addr).With(ErrListen));
  auto local = net::LocalEndpoint(*sock);
  {
    std::lock_guard lock(mu);
    addr = JoinHostPort(local.ip, local.port);
    started = true;
  }
  http->Serve(*sock);
  mode_watcher = std::thread([this] { ModeWatcher(); });
  arm_watcher = std::thread([this] { ArmWatcher(); });
  return {};
}

base::Status Server::Impl::Close() {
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
    closed = true;
  }
  if (was_started) {
    http->Drain();
    if (!http->WaitFor(kCloseLimit)) {
      close_result = base::Fail(base::Error(base::ErrDeadlineExceeded).Wrap("station: shutdown"));
    }
    http->Abort();
  }
  if (mode_watcher.joinable()) mode_watcher.join();
  if (arm_watcher.joinable()) arm_watcher.join();
  return close_result;
}

void Server::Impl::Publish(State s) {
  if (s.ts.empty()) s.ts = NowStamp();
  std::optional<Links> links;
  {
    std::lock_guard lock(mu);
    state = s;
    if (lists.Record(s, base::FormatDate(Now()))) links = Links{lists.links(), NowStamp()};
  }
  Send(s);
  if (links) Send(*links);
}

base::Status Server::Impl::Arm() {
  std::lock_guard gate(arm_gate);
  if (!arming.Arm()) return base::Fail(ErrStillReleasing);
  if (auto st = RequestMode(std::string(kModeVoidTap), ""); !st) {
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
    fn = pending_canceller;
  }
  return fn ? fn() : false;
}

// ---- The handle: every operation is a no-op on the absent server.

base::Status Server::Start() {
  if (!impl_) return base::Fail(base::Error::Msg("station: no server"));
  return impl_->Start();
}

base::Status Server::Close() {
  if (!impl_) return {};
  return impl_->Close();
}

std::string Server::Addr() const { return impl_ ? impl_->CurrentAddr() : std::string(); }

std::string Server::URL() const { return impl_ ? fmt::format("http://{}/", impl_->CurrentAddr()) : std::string(); }

void Server::Publish(State s) {
  if (impl_) impl_->Publish(std::move(s));
}

void Server::PublishVial(Vial v) {
  if (!impl_) return;
  if (v.ts.empty()) v.ts = impl_->NowStamp();
  {
    std::lock_guard lock(impl_->mu);
    impl_->vial = v;
  }
  impl_->Send(v);
}

void Server::PublishBatch(Batch b) {
  if (!impl_) return;
  if (b.ts.empty()) b.ts = impl_->NowStamp();
  if (b.rows.size() > kMaxBatchRows) b.rows.erase(b.rows.begin(), b.rows.end() - kMaxBatchRows);
  {
    std::lock_guard lock(impl_->mu);
    impl_->batch = b;
  }
  impl_->Send(b);
}

void Server::Log(std::string line) {
  if (!impl_) return;
  impl_->Send(station::Log{std::move(line), impl_->NowStamp()});
}

void Server::SetCloud(bool online) {
  if (!impl_) return;
  Status rec;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->status.cloud == online) return;
    impl_->status.cloud = online;
    rec = impl_->status;
  }
  impl_->Send(rec);
}

void Server::Linked(std::int64_t queued) {
  if (!impl_) return;
  station::Stats rec;
  {
    std::lock_guard lock(impl_->mu);
    impl_->RollLinkDay();
    ++impl_->stats.linked_today;
    impl_->stats.queued = queued;
    impl_->last_linked = impl_->Now();
    rec = impl_->stats;
  }
  impl_->Send(rec);
}

void Server::SetQueued(std::int64_t queued) {
  if (!impl_) return;
  station::Stats rec;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stats.queued == queued) return;
    impl_->RollLinkDay();
    impl_->stats.queued = queued;
    rec = impl_->stats;
  }
  impl_->Send(rec);
}

void Server::SetScanner(std::string state, std::string port, std::string message) {
  if (!impl_) return;
  station::Scanner rec;
  {
    std::lock_guard lock(impl_->mu);
    auto& s = impl_->scanner;
    if (s.state == state && s.port == port && s.message == message) return;
    s = station::Scanner{std::move(state), std::move(port), std::move(message), impl_->NowStamp()};
    rec = s;
  }
  impl_->Send(rec);
}

void Server::SetControls(bool on) {
  if (!impl_) return;
  Settings rec;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->settings.controls == on) return;
    impl_->settings.controls = on;
    impl_->settings.ts = impl_->NowStamp();
    rec = impl_->settings;
  }
  impl_->Send(rec);
}

void Server::SetTap(bool on) {
  if (!impl_) return;
  Settings rec;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->settings.tap == on) return;
    impl_->settings.tap = on;
    impl_->settings.ts = impl_->NowStamp();
    rec = impl_->settings;
  }
  impl_->Send(rec);
}

void Server::SetPharmacy(std::string name) {
  if (!impl_) return;
  Status status;
  Settings settings;
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.pharmacy = name;
    impl_->settings.pharmacy = std::move(name);
    impl_->settings.ts = impl_->NowStamp();
    status = impl_->status;
    settings = impl_->settings;
  }
  impl_->Send(status);
  impl_->Send(settings);
}

station::Stats Server::Stats() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  impl_->RollLinkDay();
  return impl_->stats;
}

station::Scanner Server::ScannerState() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  return impl_->scanner;
}

base::Time Server::LastLinked() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  return impl_->last_linked;
}

void Server::SetController(std::shared_ptr<Controller> c) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->controller = std::move(c);
}

void Server::AddObserver(Observer fn) {
  if (!impl_ || !fn) return;
  std::vector<Record> current;
  {
    std::lock_guard lock(impl_->mu);
    impl_->observers.push_back(fn);
    impl_->RollLinkDay();
    current = {impl_->status, impl_->mode, impl_->arm, impl_->state, impl_->stats, impl_->scanner};
  }
  for (const auto& r : current) fn(r);
}

void Server::SetPendingCanceller(std::function<bool()> fn) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->pending_canceller = std::move(fn);
}

bool Server::CancelPending() { return impl_ ? impl_->CancelPending() : false; }

base::Status Server::RequestMode(const std::string& mode, const std::string& reason) {
  if (!impl_) return {};
  return impl_->RequestMode(mode, reason);
}

std::string Server::WorkMode() const { return impl_ ? impl_->arbiter.Mode() : std::string(kModeFill); }

void Server::TouchMode() {
  if (impl_) impl_->arbiter.Touch();
}

bool Server::ClaimFill() { return impl_ ? impl_->arbiter.Claim() : true; }

void Server::ReleaseFill() {
  if (impl_) impl_->arbiter.Release();
}

base::Status Server::Arm() { return impl_ ? impl_->Arm() : base::Status(); }

bool Server::Disarm(const std::string& message) { return impl_ ? impl_->Disarm(message) : false; }

bool Server::ArmedTap() {
  if (!impl_ || !impl_->arming.Tap()) return false;
  impl_->AnnounceArm();
  return true;
}

bool Server::ArmedScan() {
  if (!impl_) return false;
  bool applied;
  {
    std::lock_guard gate(impl_->arm_gate);
    applied = impl_->arming.Tap();
  }
  if (applied) impl_->AnnounceArm();
  return applied;
}

void Server::ArmReading(const std::string& serial) {
  if (impl_ && impl_->arming.Reading(serial)) impl_->AnnounceArm();
}

bool Server::ScanWhileArmed() {
  if (!impl_ || !impl_->arming.Scanned()) return false;
  impl_->AnnounceArm();
  return true;
}

void Server::FinishArm(const std::string& serial, const std::string& title, const std::string& message,
                       const std::string& tone) {
  if (!impl_) return;
  std::lock_guard gate(impl_->arm_gate);
  impl_->arming.Finish(serial, title, message, tone);
  impl_->AnnounceArm();
  (void)impl_->RequestMode(std::string(kModeFill), "");
}

std::string Server::ArmDoing() const { return impl_ ? impl_->arming.Doing() : std::string(kDoingTap); }

void Server::FinishUnlink(const std::string& serial, bool ok, const std::string& note) {
  if (!impl_ || serial.empty()) return;
  std::optional<Links> links;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->lists.FinishUnlink(serial, ok, note, impl_->NowStamp())) {
      links = Links{impl_->lists.links(), impl_->NowStamp()};
    }
  }
  if (links) impl_->Send(*links);
}

std::size_t Server::Pages() const { return impl_ ? impl_->bus.Size() : 0; }

base::Expected<Server> New(ServerOptions opts) {
  auto listen = CheckListenAddress(opts.addr);
  if (!listen) return base::Fail(listen.error());
  auto impl = std::make_shared<Server::Impl>(std::move(opts));
  impl->listen = *listen;
  impl->addr = listen->addr;
  impl->http = std::make_unique<HttpServer>();
  impl->Routes();
  return Server(std::move(impl));
}

Server ServerSlot::Load() const {
  std::lock_guard lock(mu_);
  return server_;
}

void ServerSlot::Store(Server s) {
  std::lock_guard lock(mu_);
  server_ = std::move(s);
}

Server ServerSlot::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(server_, Server());
}

}  // namespace station
