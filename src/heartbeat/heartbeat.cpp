/*
 * Runs the heartbeat task: it gathers a report, turns it into JSON, posts it and notes trouble
 * sparingly. Start launches run on a task of its own; run calls beat at once, then on each tick or
 * ping until its context ends. A beat ends in trouble, in allClear or, when cancelled during the
 * request, in silence. The two share note_ under mu_, which is what keeps a long outage down to
 * one line. Ping reaches the task through a channel holding one request.
 */
#include "heartbeat/heartbeat.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/quote.h"
#include "binding/request.h"

namespace heartbeat {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kFail = "fail";
constexpr std::string_view kMissing = "missing";

// An absolute http or https URL with a host: what the platform client can
// be handed at all. Anything else is a request that cannot be built.
base::Status checkURL(std::string_view url) {
  // The bytes are read as unsigned so that those from 0x80 up do not turn negative and count as
  // control characters.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return base::Failf("invalid character {:#04x} in URL", c);
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Failf("missing protocol scheme");
  std::string scheme = base::ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return base::Failf("unsupported protocol scheme {}", base::Quote(scheme));
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/') return base::Failf("no host in URL");
  return {};
}

}  // namespace

// ordered_json writes keys in the order they are inserted, so the order of these assignments is
// the order in the body.
std::string Payload(std::string_view station, std::string_view version, const Report& r, std::int64_t uptime_seconds) {
  nlohmann::ordered_json j;
  j["station_id"] = station;
  j["version"] = version;
  j["mode"] = r.mode;
  j["uptime_seconds"] = uptime_seconds;
  j["binds_today"] = r.binds_today;
  j["last_bind_at"] = r.last_bind_at.IsZero() ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(base::FormatRFC3339(r.last_bind_at));
  // Three states reach the cloud: true, false, and null when no reader is expected.
  j["reader_ok"] = r.reader_ok ? nlohmann::ordered_json(*r.reader_ok) : nlohmann::ordered_json(nullptr);
  j["scanner_ok"] = r.scanner_ok;
  // Invalid UTF-8 in a text (a station id typed in a settings file) becomes
  // U+FFFD rather than costing the station its heartbeat.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Members are initialised in the order the class declares them, so now_ must stay declared before
// started_, which calls it. That call is the clock's first reading, and uptime counts from it, not
// from Start.
Sender::Sender(Options opts)
    : url_(binding::TrimEndpoint(opts.endpoint) + std::string(kPath)),
      api_key_(std::move(opts.api_key)),
      version_(std::move(opts.version)),
      station_(std::move(opts.station)),
      report_(std::move(opts.report)),
      interval_(opts.interval < base::Duration(1) ? kDefaultInterval : opts.interval),
      http_(opts.http ? std::move(opts.http)
                      : binding::NewHttpClient(opts.timeout < base::Duration(1) ? kDefaultTimeout : opts.timeout)),
      now_(opts.now ? std::move(opts.now) : Clock(base::Now)),
      log_(std::move(opts.log)),
      started_(now_()) {}

// The constructor is private and make_unique could not call it; New is a friend.
std::unique_ptr<Sender> New(Options opts) { return std::unique_ptr<Sender>(new Sender(std::move(opts))); }

// run uses the members through this, so the task has to end before they are destroyed. Stop comes
// first because run loops until its context ends.
Sender::~Sender() {
  tasks_.Stop();
  tasks_.Join();
}

void Sender::Start(const base::Context& ctx) {
  std::lock_guard lock(task_mu_);
  // beating_ is not reset when the task ends, so a Sender cannot be started a second time.
  if (beating_) return;
  beating_ = true;
  tasks_.Go(ctx, [this](const base::Context& beats) { run(beats); });
}

void Sender::Ping() { ping_.TrySend(true); }

void Sender::run(const base::Context& ctx) {
  // Taken before the first beat, so that beat's duration does not push back the first tick.
  auto next = SteadyClock::now() + interval_;
  try {
    beat(ctx);
    while (!ctx.Done()) {
      // A ping and a tick both beat; the ticker keeps its own rhythm, and a
      // tick missed while a beat was running is not made up twice.
      if (ping_.ReceiveUntil(ctx, next)) {
        beat(ctx);
        continue;
      }
      // ReceiveUntil comes back without a ping both at the deadline and when the context ends;
      // these checks tell the two apart and go on waiting if it woke early.
      if (ctx.Done()) return;
      auto now = SteadyClock::now();
      if (now < next) continue;
      // With a 5 minute interval and a beat that lasts from minute 0 to 17, next goes from 5 to
      // 10, which is already past, and so becomes 22. One beat makes up for the three missed
      // ticks.
      next += interval_;
      if (next <= now) next = now + interval_;
      beat(ctx);
    }
  } catch (const std::exception& e) {
    // An exception, from the report function for instance, ends the loop for good.
    logLine(fmt::format("stopped after an internal error, which changes nothing about filling vials: {}", e.what()));
  }
}

void Sender::beat(const base::Context& ctx) {
  Report r = report_ ? report_() : Report{};
  // The cast drops fractions, so 125.9 s becomes 125. A clock set back gives a negative value,
  // which is raised to 0 below.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now_().instant - started_.instant).count();
  std::string body;
  try {
    body = Payload(station_, version_, r, std::max<std::int64_t>(up, 0));
  } catch (const nlohmann::json::exception& e) {
    trouble(kFail, fmt::format("could not build a heartbeat: {}", e.what()));
    return;
  }

  // Checked on each beat and not in New, so a bad endpoint leaves the Sender usable and shows up
  // as a note.
  if (auto ok = checkURL(url_); !ok) {
    trouble(kFail, fmt::format("bad heartbeat URL {}: {}", url_, ok.error()));
    return;
  }
  binding::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers.push_back({"Content-Type", "application/json"});
  if (auto auth = binding::BearerAuth(api_key_)) req.headers.push_back(std::move(*auth));
  req.body = std::move(body);

  // The client reads every answer to its end; the body is not looked at.
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    if (ctx.Done()) return;  // shutting down: nothing to note
    trouble(kFail, fmt::format("no answer from {} ({}): the station is unaffected, and it will keep trying quietly",
                               url_, resp.error()));
    return;
  }
  if (resp->OK()) {
    // A success after a 404 is cleared here as well, but without a line.
    allClear();
  } else if (resp->status == 404) {
    trouble(kMissing, fmt::format("this endpoint has no {} yet (404): nothing else is affected, and the station will "
                                  "keep checking in on schedule",
                                  kPath));
  } else {
    trouble(kFail, fmt::format("{} answered {}: the station is unaffected, and it will keep trying quietly", url_,
                               resp->status));
  }
}

// Compares and stores the kind under the lock, then logs after releasing it, so the log function
// does not run while mu_ is held. The answers 500, 500, 404, 500 give three lines.
void Sender::trouble(std::string_view kind, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (note_ == kind) return;
    note_ = kind;
  }
  logLine(message);
}

void Sender::allClear() {
  bool was_failing;
  {
    std::lock_guard lock(mu_);
    // Read before the note is cleared. Only kFail earns a recovery line.
    was_failing = note_ == kFail;
    note_.clear();
  }
  if (was_failing) logLine(fmt::format("{} is answering again", url_));
}

void Sender::logLine(const std::string& message) const {
  // Calling an empty std::function would throw.
  if (log_) log_(message);
}

}  // namespace heartbeat
