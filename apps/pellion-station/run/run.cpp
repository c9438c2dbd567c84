#include "run/run.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/tasks.h"
#include "base/version.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "binding/watch.h"
#include "config/messages.h"
#include "config/program.h"
#include "enroll/autostart.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "nfc/pcsc.h"
#include "platform/desktop.h"
#include "platform/shutdown.h"
#include "run/modes.h"
#include "run/source.h"
#include "run/twoscan.h"
#include "serials/provider.h"
#include "station/daycount.h"
#include "station/server.h"

namespace agent {
namespace {

station::RunFlow runFlow(const Options& o) {
  if (o.batch_void) return station::RunFlow::BatchVoid;
  if (o.release) return station::RunFlow::Release;
  if (o.write_blank) return station::RunFlow::Blank;
  return station::RunFlow::TwoScan;
}

// The work mode the heartbeat reports while no station screen runs.
station::WorkMode startupMode(const Options& o) {
  if (o.batch_void) return station::WorkMode::BatchVoid;
  if (o.release) return station::WorkMode::Release;
  return station::WorkMode::Fill;
}

// The station screen for the length of a run, when it is asked for: every
// log line also goes to its live log meanwhile, the screen's window is
// opened, and the watcher (the tray) is told it is up. The watcher is told it
// goes, and the log lines stop going to it, before the screen stops.
class ScreenShown {
 public:
  ScreenShown(Screen& screen, ScreenWatcher* watcher, bool quiet) : watcher_(watcher) {
    base::SetLogSink([&screen](const std::string& line) { screen.server().Log(line); });
    if (!quiet) {
      std::string url = "http://" + screen.server().Addr() + "/";
      base::Logf("ui", "opening the station screen: {}", url);
      openStationWindow(url);
    }
    if (watcher_ != nullptr) watcher_->ScreenUp(screen);
  }
  ~ScreenShown() {
    if (watcher_ != nullptr) watcher_->ScreenDown();
    base::SetLogSink(nullptr);
  }
  ScreenShown(const ScreenShown&) = delete;
  ScreenShown& operator=(const ScreenShown&) = delete;

 private:
  ScreenWatcher* watcher_;
};

// The day's count of linked vials and the unread alerts sit beside the
// offline queue: in the per-user folder, or beside the queue file the run was
// given, so that every run of the station on that queue shares them. Empty
// when the folder is unknown.
std::string besideQueue(const Options& o, std::string_view name) {
  std::string queue = o.queueFile;
  if (queue.empty()) {
    auto def = binding::DefaultQueueFile();
    if (!def) {
      base::Logf("start", "{} is kept in memory only: {}", name, def.error());
      return "";
    }
    queue = std::move(*def);
  }
  return base::PathToUTF8(base::PathFromUTF8(queue).parent_path() / std::string(name));
}

std::shared_ptr<station::DayCount> dayCount(const Options& o) {
  std::string path = besideQueue(o, station::kDayCountFileName);
  if (path.empty()) return std::make_shared<station::DayCount>();
  return std::make_shared<station::DayCount>(path);
}

// The screen's warning for a queued link the cloud refused on replay.
station::Alert refusalAlert(const binding::Refusal& r) {
  station::Alert a;
  a.serial = r.serial;
  a.rx = r.rx;
  a.title = "Do not hand this vial out: serial " + r.serial + " is not linked to Rx " + r.rx;
  a.message =
      "This link was saved on this station while the cloud was away, and the cloud refused it when it was "
      "sent: " +
      (r.bound_rx.empty() ? std::string("the cloud has serial ") + r.serial + " on another fill or on none"
                          : "the cloud has serial " + r.serial + " on Rx " + r.bound_rx) +
      ". The vial with this serial opens another patient's directions, or none. Find it, check it in Release "
      "& Void, and link Rx " +
      r.rx + " again with a fresh chip or sticker.";
  return a;
}

// Where the station screen keeps the warnings not read yet.
constexpr std::string_view kAlertsFileName = "alerts.json";

// Keeps the PC awake from the start of a run to its very end.
class KeepAwake {
 public:
  KeepAwake() : stop_(startKeepAwake()) {}
  ~KeepAwake() { stop_(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  std::function<void()> stop_;
};

// The binding client with its replay task running; the task stops when this
// goes, even while the station flow still shares the client.
class CloudClient {
 public:
  // Every answer the client gets, or fails to get (links, lookups, releases
  // and voids, replays of the queue), moves the screen's cloud indicator.
  static base::Expected<std::shared_ptr<binding::Client>> Make(const Options& o, Screen& screen) {
    auto http = binding::WatchAnswers(binding::NewHttpClient(),
                                      [&screen](bool answered) { screen.server().SetCloud(answered); });
    auto made =
        binding::NewClient(o.endpoint, o.apiKey, std::string(base::kAgentVersion), o.queueFile, {}, std::move(http));
    if (!made) {
      return base::Fail(startFailure(fmt::format("binding client: {}", made.error()),
                                     startupMessage("the connection to the cloud could not be set up", made.error())));
    }
    return std::shared_ptr<binding::Client>(std::move(*made));
  }
  CloudClient(std::shared_ptr<binding::Client> client, Screen& screen) : client_(std::move(client)) {
    // What a replay pass leaves waiting is the station screen's "waiting to
    // send" count.
    client_->OnReplayed([&screen](int pending) { screen.server().SetQueued(pending); });
    // A link the cloud refused on replay was handed out as linked: the
    // screen and the card say so until someone has read it.
    client_->OnRefused([&screen](const binding::Refusal& r) { screen.server().AddAlert(refusalAlert(r)); });
    client_->Start();
  }
  ~CloudClient() { client_->Stop(); }
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  binding::Client& operator*() const { return *client_; }
  binding::Client* operator->() const { return client_.get(); }
  const std::shared_ptr<binding::Client>& shared() const { return client_; }

 private:
  std::shared_ptr<binding::Client> client_;
};

// The chip session, closed when the run lets go of it.
class HeldReader {
 public:
  explicit HeldReader(std::shared_ptr<nfc::Tag> tag) : tag_(std::move(tag)) {}
  ~HeldReader() { (void)tag_->Close(); }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  const std::shared_ptr<nfc::Tag>& shared() const { return tag_; }

 private:
  std::shared_ptr<nfc::Tag> tag_;
};

// One run's station: everything the run holds, declared in the order it is
// acquired and released in reverse. Each part is handed what it needs by
// reference; the station screen comes first and goes last, so every
// publisher works from the start to the end (without a screen, the Screen
// is the one that does nothing).
class Station {
 public:
  Station(RunInput& in, station::RunFlow flow) : in_(in), o_(in.opts), run_flow_(flow) {}
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Acquires the parts in order and hands the station to one flow; the
  // exit status, or the start failure of a part that could not be had.
  base::Expected<int> Run(const std::optional<std::string>& simNote);

 private:
  base::Status startScreen();
  // The station flow behind the station screen, its controller while the
  // guard lives, running on the run's context.
  void startFlow(std::shared_ptr<nfc::Tag> tag);
  // The chip session of the modes that use the reader.
  void holdReader(std::shared_ptr<nfc::Tag> tag);
  // Ends the mode's parts (the flow first, then the chip session and the
  // serial list it used) before the final drain.
  void endMode();

  RunInput& in_;
  Options& o_;
  const station::RunFlow run_flow_;

  ReaderFlags reader_health_;  // what the heartbeat says of the reader
  std::optional<Screen> screen_;
  std::optional<ScreenShown> shown_;
  std::unique_ptr<scanner::Source> source_;
  std::optional<CloudClient> client_;
  std::optional<ShutdownWatcher> shutdown_;
  std::shared_ptr<heartbeat::Sender> heartbeat_;
  std::unique_ptr<serials::Provider> serials_;
  std::optional<HeldReader> reader_;
  std::unique_ptr<stationFlow> flow_;
  std::optional<station::ControllerGuard> controller_;
};

base::Status Station::startScreen() {
  auto count = dayCount(o_);
  if (!o_.ui) {
    screen_.emplace(std::move(count));
    return {};
  }
  StationUIOptions ui;
  ui.port = o_.ui_port;
  ui.version = std::string(base::kAgentVersion);
  ui.station = o_.station;
  ui.pharmacy = in_.file ? in_.file->pharmacy_name : "";
  ui.flow = run_flow_;
  ui.mode_idle = o_.mode_idle;
  ui.arm_by = o_.write_blank ? station::ArmBy::Tap : station::ArmBy::Scan;
  ui.settings = stationSettings(in_.configPath, o_.endpoint, o_.port, o_.baud, o_.sim, o_.nfc_reader, reader_health_);
  ui.day_count = std::move(count);
  ui.alerts_file = besideQueue(o_, kAlertsFileName);
  auto server = startStationUI(std::move(ui));
  if (!server) {
    return base::Fail(startFailure(fmt::format("ui: {}", server.error()), portBusyMessage(server.error())));
  }
  screen_.emplace(std::move(*server));
  shown_.emplace(*screen_, in_.watcher, o_.quiet);
  return {};
}

void Station::startFlow(std::shared_ptr<nfc::Tag> tag) {
  flow_ = newStationFlow(*screen_, reader_health_, client_->shared(), std::move(tag), o_.station);
  flow_->useSettingsFile(in_.configPath);
  controller_.emplace(screen_->server(), *flow_);
  flow_->Start(shutdown_->RunContext());
}

void Station::holdReader(std::shared_ptr<nfc::Tag> tag) {
  reader_.emplace(std::move(tag));
  if (o_.nfc_sim) reader_health_.noteReaderPresent(true);  // the simulated reader is always there
}

void Station::endMode() {
  // The screen lets go of the flow first, so the flow's tasks end outside
  // the server (an unlink that finishes meanwhile still reaches the screen).
  controller_.reset();
  flow_.reset();
  reader_.reset();
  serials_.reset();
}

base::Expected<int> Station::Run(const std::optional<std::string>& simNote) {
  const bool releaseMode = o_.release || o_.batch_void;
  if (auto st = startScreen(); !st) return base::Fail(st.error());
  Screen& screen = *screen_;
  if (simNote) base::Logf("scanner", "{}", *simNote);

  // None in release mode with sim: the console reads standard input itself.
  auto opened = openRunSource(screen, o_, releaseMode, in_.configPath);
  if (!opened) return base::Fail(opened.error());
  source_ = std::move(*opened);

  auto made = CloudClient::Make(o_, screen);
  if (!made) return base::Fail(made.error());
  client_.emplace(std::move(*made), screen);
  CloudClient& client = *client_;
  base::Logf("start", "station={} endpoint={} api_key={} sim={} queue={} expiry={}", base::LogText(o_.station),
             base::LogText(client->Endpoint()), o_.apiKey.empty() ? "unset" : "set", o_.sim, client->QueueFile(),
             base::FormatDuration(o_.expiry));

  // The watcher's context is the stop signal for every task that follows;
  // an interrupt or terminate request, or Quit in the tray, cancels it and
  // closes the scan source, which ends the flow.
  auto closeSource = [this] {
    if (source_) source_->Close();
  };
  if (in_.quit) {
    shutdown_.emplace(closeSource, *in_.quit);
  } else {
    shutdown_.emplace(closeSource);
  }
  const base::Context& ctx = shutdown_->RunContext();

  // The reader flags the heartbeat reports. With the station screen on, its
  // settings record has looked for a reader already.
  reader_health_.noteReaderExpected(o_.write_blank || releaseMode);
  if (!o_.write_blank && !releaseMode && !o_.ui) {
    auto readers = nfc::ListReaders();
    reader_health_.noteReaderPresent(readers && !readers->empty());
  }

  // The heartbeat beats until the context ends or the sender goes.
  heartbeat_ = startHeartbeat(ctx, screen, reader_health_, o_.endpoint, o_.apiKey, o_.station, startupMode(o_));

  if (o_.nfc_sim && !o_.write_blank && !releaseMode)
    base::Logf("start", "--nfc-sim has no effect without --write-blank, --release or --batch-void");

  // Hand the station to one flow.
  if (releaseMode) {
    auto tag = openRunTag(ctx, o_, in_.file, o_.nfc_sim_serial);
    if (!tag) return base::Fail(tag.error());
    holdReader(std::move(*tag));
    runConsoleModes(ctx, screen, reader_health_, o_, *client, source_.get(), *reader_->shared());
    base::Logf("stop", "final queue drain");
  } else if (o_.write_blank) {
    auto serials = openSerials(o_, in_.file);
    if (!serials) return base::Fail(serials.error());
    serials_ = std::move(*serials);
    auto tag = openRunTag(ctx, o_, in_.file, "");
    if (!tag) return base::Fail(tag.error());
    holdReader(std::move(*tag));
    startFlow(reader_->shared());
    screen.uiControls(o_.ui, true);
    runBlankModes(ctx, screen, reader_health_, o_, *client, *serials_, *reader_->shared(), *flow_, *source_);
    base::Logf("stop", "scanner closed; final queue drain");
  } else {
    // The station flow, without a reader, behind the station screen; the
    // two-scan flow takes the scans until the scan source ends.
    startFlow(nullptr);
    screen.uiControls(o_.ui, false);
    runTwoScan(screen, o_, *source_, *client, *flow_);
    base::Logf("stop", "scanner closed; final queue drain");
  }
  endMode();

  // One final drain; what it cannot send stays for the next run. The run's
  // context has ended by now: the drain outlives it on purpose, bounded by
  // the HTTP client's limit on each request.
  client->Drain(base::Context::Background());
  return 0;
}

}  // namespace

base::Expected<int> run(RunInput in) {
  // Before the run's first thread: only the shutdown watcher takes stop
  // requests.
  StopRequestsHeld held;
  Options& o = in.opts;
  if (!o.reason.empty()) {
    auto r = binding::ParseReason(o.reason);
    if (!r) {
      return base::Fail(startFailure(
          fmt::format("reason: {} (see --list-reasons)", r.error()),
          startupMessage(fmt::format("{} is not one of the reasons it knows", base::Quote(o.reason)), r.error())));
    }
    o.reason_code = std::move(*r);
  }
  if (o.endpoint_prod) o.endpoint = std::string(kProductionEndpoint);

  base::Logf("start", "Corvane Station v{} (pellion-agent)", base::kAgentVersion);
  if (!in.configPath.empty()) {
    base::Logf("start", "config loaded: {}", in.configPath);
  } else {
    base::Logf("start", "no config file — defaults+flags");
  }
  base::Logf("start", "api_key: {}", o.apiKey.empty() ? "unset" : "set");

  bool releaseMode = o.release || o.batch_void;
  if (releaseMode) {
    if (in.write_blank_named && o.write_blank) {
      return base::Fail(
          startFailure("choose one mode: --write-blank, --release or --batch-void", std::string(kTwoJobsMessage)));
    }
    o.write_blank = false;
  }

  // An older release's logon task goes, on a task of its own that only logs.
  base::TaskGroup legacyAutostart;
  legacyAutostart.Go([](const base::Context&) { dropLegacyAutostart(); });
  // Released after everything the station holds.
  KeepAwake awake;

  base::Logf("start", "flow: {}", station::Word(runFlow(o)));
  std::optional<std::string> simNote;
  if (o.sim && !o.port.empty()) {
    o.sim = false;
    simNote = fmt::format(
        "--sim ignored: this station's config names port {}, so that is where scans are read from. Take --sim off the "
        "shortcut when you get a chance.",
        o.port);
  }

  Station station(in, runFlow(o));
  return station.Run(simNote);
}

}  // namespace agent
