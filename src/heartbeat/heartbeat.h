// The station's health report to the cloud: one small POST on a fixed
// schedule and on request. It never affects the station's work, and its
// trouble is logged quietly: each kind once, recovery once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "binding/http.h"

namespace heartbeat {

inline constexpr base::Duration kDefaultInterval = std::chrono::minutes(5);
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kPath = "/api/heartbeat";

// What the report function gathers for every beat. Nothing about a vial.
struct Report {
  std::string mode;
  std::int64_t binds_today = 0;
  base::Time last_bind_at;        // zero when nothing was linked
  std::optional<bool> reader_ok;  // none: no reader expected and none present
  bool scanner_ok = false;
};

using ReportFunc = std::function<Report()>;
using Clock = std::function<base::Time()>;
// Receives each note as a finished sentence.
using LogFunc = std::function<void(const std::string& message)>;

struct Options {
  std::string endpoint;
  std::string api_key;
  std::string version;
  std::string station;
  ReportFunc report;                          // may be empty: an empty Report
  base::Duration interval{};                  // below 1ns: 5 minutes
  base::Duration timeout{};                   // for the default client; below 1ns: 5 seconds
  std::shared_ptr<binding::HttpClient> http;  // none: the platform client with `timeout`
  Clock now;                                  // none: the system clock
  LogFunc log;                                // may be empty
};

// The body of one beat, keys in their fixed order.
std::string Payload(std::string_view station, std::string_view version, const Report& r, std::int64_t uptime_seconds);

class Sender {
 public:
  ~Sender();  // ends the beat task and waits for it
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts the beat task: a beat at once, then one per interval and one per
  // ping, until ctx ends. Later calls do nothing.
  void Start(const base::Context& ctx);
  // Asks for one extra beat as soon as possible. Never waits; a request while
  // one is pending is dropped.
  void Ping();
  const std::string& URL() const { return url_; }

 private:
  friend std::unique_ptr<Sender> New(Options opts);
  explicit Sender(Options opts);

  void run(const base::Context& ctx);
  void beat(const base::Context& ctx);
  void trouble(std::string_view kind, const std::string& message);
  void allClear();
  void logLine(const std::string& message) const;

  const std::string url_;
  const std::string api_key_;
  const std::string version_;
  const std::string station_;
  const ReportFunc report_;
  const base::Duration interval_;
  const std::shared_ptr<binding::HttpClient> http_;
  const Clock now_;
  const LogFunc log_;
  const base::Time started_;
  base::Channel<bool> ping_{1};

  std::mutex mu_;
  std::string note_;  // "", "fail" or "missing": the last kind of trouble logged

  std::mutex task_mu_;
  bool beating_ = false;
  base::TaskGroup tasks_;  // the beat task, stopped and joined by the destructor
};

// Builds the URL (endpoint without trailing "/", then /api/heartbeat) and
// applies the defaults. Sends nothing until Start.
std::unique_ptr<Sender> New(Options opts);

}  // namespace heartbeat
