#include "binding/client.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/quote.h"
#include "binding/queue.h"
#include "binding/request.h"

namespace binding {
namespace {

using Json = nlohmann::ordered_json;

constexpr base::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr std::string_view kBindingsPath = "/api/bindings";
constexpr std::string_view kLookupPath = "/api/bindings/lookup";
// How much of a line that does not decode its log line shows.
constexpr std::size_t kShownBytes = 60;

std::string StripLineFeeds(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

base::Error StatusError(std::string_view what, int status) {
  return base::Error::Format("{}: server returned status {}", what, status);
}

// Decodes an optional string member of a lookup answer.
base::Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Failf("{}: not a string", key);
  out = it->get<std::string>();
  return {};
}

base::Expected<Binding> DecodeBinding(const Json& j) {
  if (!j.is_object()) return base::Failf("binding: not an object");
  Binding b;
  for (auto [key, field] : {std::pair{"serial", &b.serial}, std::pair{"rx_number", &b.rx_number},
                            std::pair{"ndc", &b.ndc}, std::pair{"sig", &b.sig}, std::pair{"lang", &b.lang}}) {
    if (auto st = ReadString(j, key, *field); !st) return base::Fail(st.error().Wrap("binding"));
  }
  std::string at;
  if (auto st = ReadString(j, "paired_at", at); !st) return base::Fail(st.error().Wrap("binding"));
  if (!at.empty()) {
    auto t = base::ParseRFC3339(at);
    if (!t) return base::Fail(t.error().Wrap("binding.paired_at"));
    b.paired_at = *t;
  }
  return b;
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Posted:
      return "posted";
    case Outcome::Queued:
      return "queued";
    case Outcome::AlreadyBound:
      return "already bound";
    case Outcome::KeyRejected:
      return "key rejected";
    case Outcome::Deleted:
      return "deleted";
    case Outcome::NotBound:
      return "not bound";
  }
  return "unknown";
}

base::Expected<std::string> DefaultQueueFile() {
  auto dir = base::AppDir();
  if (!dir) return base::Fail(dir.error());
  return base::PathToUTF8(base::PathFromUTF8(*dir) / "queue.jsonl");
}

base::Expected<std::unique_ptr<Client>> NewClient(std::string_view endpoint, std::string api_key, std::string version,
                                                  std::string queue_file, base::Duration interval,
                                                  std::shared_ptr<HttpClient> http) {
  if (queue_file.empty()) {
    auto def = DefaultQueueFile();
    if (!def) return base::Fail(def.error());
    queue_file = std::move(*def);
  }
  if (interval < base::Duration(1)) interval = kDefaultInterval;
  if (!http) http = NewHttpClient(kDefaultTimeout);
  return std::unique_ptr<Client>(new Client(TrimEndpoint(endpoint), std::move(api_key), std::move(version),
                                            std::move(queue_file), interval, std::move(http)));
}

Client::Client(std::string endpoint, std::string api_key, std::string version, std::string queue_file,
               base::Duration interval, std::shared_ptr<HttpClient> http)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      version_(std::move(version)),
      queue_file_(std::move(queue_file)),
      interval_(interval),
      http_(std::move(http)) {}

Client::~Client() { Stop(); }

Result Client::Submit(std::string_view station, std::string_view serial, std::string_view rx, std::string_view ndc,
                      std::string_view sig, std::string_view lang, const base::Time& paired_at) {
  std::string body =
      EncodeBindingBody(BindingBody{std::string(serial), std::string(rx), std::string(ndc), std::string(sig),
                                    std::string(lang), paired_at, std::string(station), version_});
  if (QueuedAhead(serial)) {
    return Enqueue(EncodeBindLine(body), serial, "post", base::Error(ErrQueuedBehind, serial).Wrap("submit"));
  }
  // Not cancelled on purpose: a pair made before the station began to shut
  // down is still posted as it goes (the two-scan flow hands its last pairs
  // over after the scanner closed); the HTTP client's own limit bounds it.
  auto resp =
      http_->Do(base::Context::Background(), CloudRequest("POST", endpoint_, kBindingsPath, {}, api_key_, body));
  if (resp && resp->OK()) return {Outcome::Posted, std::nullopt};
  if (resp && resp->status == 409) return {Outcome::AlreadyBound, std::nullopt};
  if (resp && resp->status == 401) return {Outcome::KeyRejected, StatusError("submit", 401)};
  base::Error why = resp ? StatusError("submit", resp->status) : resp.error().Wrap("submit");
  return Enqueue(EncodeBindLine(body), serial, "post", std::move(why));
}

Result Client::Release(std::string_view serial, const Reason& reason, std::string_view station,
                       const base::Context& ctx) {
  return Delete("release", serial, reason, station, ctx);
}

Result Client::Void(std::string_view serial, const Reason& reason, std::string_view station, const base::Context& ctx) {
  return Delete("void", serial, reason, station, ctx);
}

Result Client::Delete(std::string_view mode, std::string_view serial, const Reason& reason, std::string_view station,
                      const base::Context& ctx) {
  DeleteRequest d{std::string(serial),  std::string(mode), std::string(ReasonCode(reason)),
                  std::string(station), version_,          base::InUTC(base::Now().instant)};
  if (QueuedAhead(serial)) {
    return Enqueue(EncodeDeleteLine(d), serial, mode, base::Error(ErrQueuedBehind, serial).Wrap(mode));
  }
  auto resp = http_->Do(ctx, CloudRequest("DELETE", endpoint_, kBindingsPath, d.Query(), api_key_));
  if (resp && resp->OK()) return {Outcome::Deleted, std::nullopt};
  if (resp && resp->status == 404) return {Outcome::NotBound, std::nullopt};
  if (resp && resp->status == 401) return {Outcome::KeyRejected, StatusError(mode, 401)};
  base::Error why = resp ? StatusError(mode, resp->status) : resp.error().Wrap(mode);
  return Enqueue(EncodeDeleteLine(d), serial, mode, std::move(why));
}

Result Client::Enqueue(std::string_view line, std::string_view serial, std::string_view what, base::Error why) {
  base::Status st;
  {
    std::lock_guard lock(mu_);
    loadPending();
    st = base::AppendLineSync(queue_file_, StripLineFeeds(line));
    if (st) {
      std::lock_guard slock(serials_mu_);
      queued_serials_->insert(SerialKey(serial));
      ++pending_;
    }
  }
  if (st) return {Outcome::Queued, std::move(why)};
  base::Error err = st.error().Wrapf("{} failed and enqueue failed", what).With(ErrNotSaved);
  base::Logf("queue", "serial={} NOT saved: {}", serial, err);
  return {Outcome::Queued, std::move(err)};
}

bool Client::QueuedAhead(std::string_view serial) {
  std::string key = SerialKey(serial);
  {
    std::lock_guard lock(serials_mu_);
    if (queued_serials_) return queued_serials_->contains(key);
  }
  std::lock_guard lock(mu_);
  loadPending();
  std::lock_guard slock(serials_mu_);
  return queued_serials_->contains(key);
}

void Client::loadPending() {
  {
    std::lock_guard slock(serials_mu_);
    if (queued_serials_) return;
  }
  auto content = base::ReadFile(queue_file_);
  SetPendingSerials(content ? SplitQueue(*content) : std::vector<std::string>{});
}

void Client::SetPendingSerials(const std::vector<std::string>& lines) {
  std::unordered_set<std::string> serials;
  for (const auto& line : lines) {
    QueueEntry e = ParseQueueLine(line);
    if (e.kind != QueueEntry::Kind::Drop && !e.serial.empty()) serials.insert(std::move(e.serial));
  }
  std::lock_guard lock(serials_mu_);
  queued_serials_ = std::move(serials);
  pending_ = static_cast<int>(lines.size());
}

base::Expected<Binding> Client::Lookup(const base::Context& ctx, std::string_view serial) {
  auto resp = http_->Do(ctx, CloudRequest("GET", endpoint_, kLookupPath, {{"serial", std::string(serial)}}, api_key_));
  if (!resp)
    return base::Fail(
        resp.error().Rewrite(fmt::format("{}: {}", ErrUnreachable.text(), resp.error())).With(ErrUnreachable));
  if (resp->status == 404) return base::Fail(ErrNotInRegistry, serial);
  if (resp->status == 401) return base::Fail(ErrKeyRejected);
  if (!resp->OK()) return base::Fail(ErrUnreachable, fmt::format("server returned status {}", resp->status));
  Json j = Json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(ErrUnreachable, "decode lookup response: not a JSON object");
  }
  auto bound = j.find("bound");
  if (bound != j.end() && !bound->is_null() && !bound->is_boolean()) {
    return base::Fail(ErrUnreachable, "decode lookup response: bound: not a boolean");
  }
  std::optional<Binding> binding;
  if (auto b = j.find("binding"); b != j.end() && !b->is_null()) {
    auto decoded = DecodeBinding(*b);
    if (!decoded) return base::Fail(ErrUnreachable, "decode lookup response: " + decoded.error().message());
    binding = std::move(*decoded);
  }
  if (bound != j.end() && bound->is_boolean() && bound->get<bool>() && binding) {
    if (binding->serial.empty()) binding->serial = std::string(serial);
    // An answer about another vial is never shown as this one's: its
    // directions are another patient's.
    if (!base::EqualFoldASCII(binding->serial, serial)) {
      return base::Fail(ErrUnreachable, fmt::format("decode lookup response: the binding is for serial {}, not {}",
                                                    base::Quote(binding->serial), serial));
    }
    return *binding;
  }
  return base::Fail(ErrNotBound, serial);
}

void Client::Start() {
  std::lock_guard lock(task_mu_);
  if (started_ || replay_.Stopped()) return;
  started_ = true;
  replay_.Go([this](const base::Context& stop) {
    while (!stop.WaitFor(interval_)) Drain(stop);
  });
}

void Client::Stop() {
  std::lock_guard lock(task_mu_);
  replay_.Stop();
  replay_.Join();
}

int Client::Drain(const base::Context& ctx) {
  std::lock_guard pass(pass_mu_);
  std::vector<NumberedLine> numbered;
  {
    std::lock_guard lock(mu_);
    auto content = base::ReadFile(queue_file_);
    if (!content) {
      if (content.error().Is(base::ErrNotExist)) SetPendingSerials({});
      return 0;
    }
    numbered = SplitQueueNumbered(*content);
    if (numbered.empty()) {
      SetPendingSerials({});
      return 0;
    }
  }
  std::vector<std::string> lines;
  for (auto& l : numbered) lines.push_back(l.text);
  // Sent without the file's lock: appends made meanwhile go behind these
  // lines, and the serials they name stay pending until the rewrite, so a
  // new request about one of them still queues behind.
  std::size_t done = 0;
  while (done < lines.size()) {
    QueueEntry e = ParseQueueLine(lines[done]);
    // A line torn by a crash part way through its append is one of these:
    // say so, as it goes.
    if (e.kind == QueueEntry::Kind::Drop) {
      std::string_view text = lines[done];
      base::Logf("queue", "{} line {} does not decode, dropped: {}{}", queue_file_, numbered[done].number,
                 base::Quote(text.substr(0, kShownBytes)), text.size() > kShownBytes ? "..." : "");
    }
    if (!Replay(ctx, std::move(e))) break;
    ++done;
  }
  if (done == 0) return 0;

  std::lock_guard lock(mu_);
  auto content = base::ReadFile(queue_file_);
  std::vector<std::string> now = content ? SplitQueue(*content) : std::vector<std::string>{};
  // Only this pass rewrites the file and appends only add to its end, so it
  // still starts with the lines read above; should it not, it is left as it
  // is and replayed again (the service absorbs repeats with 409 and 404).
  if (now.size() < lines.size() || !std::equal(lines.begin(), lines.end(), now.begin())) {
    base::Logf("queue", "the queue file changed during a replay; its lines are sent again on the next pass");
    SetPendingSerials(now);
    if (on_replayed_) on_replayed_(static_cast<int>(now.size()));
    return static_cast<int>(done);
  }
  std::vector<std::string> rest(now.begin() + static_cast<std::ptrdiff_t>(done), now.end());
  std::string out;
  for (const auto& l : rest) {
    out += l;
    out += '\n';
  }
  // Rewritten through a temporary file, so a crash leaves either the old
  // queue or the new one. When the rewrite fails the old lines stay and are
  // replayed again.
  bool kept_old = !base::WriteFileAtomic(queue_file_, out);
  SetPendingSerials(kept_old ? now : rest);
  if (on_replayed_) on_replayed_(static_cast<int>(kept_old ? now.size() : rest.size()));
  return static_cast<int>(done);
}

bool Client::Replay(const base::Context& ctx, QueueEntry e) {
  switch (e.kind) {
    case QueueEntry::Kind::Drop:
      return true;
    case QueueEntry::Kind::Bind: {
      Json body = Json::parse(e.body, nullptr, false);
      auto resp = http_->Do(ctx, CloudRequest("POST", endpoint_, kBindingsPath, {}, api_key_, std::move(e.body)));
      if (resp && resp->status == 409) {
        // The line goes, as a repeat of a link already made would; but the
        // link may never have been made (the serial is on another fill, or
        // was voided), and the vial was handed out as saved: say so.
        std::string rx;
        if (body.is_object()) {
          if (auto r = body.find("rx_number"); r != body.end() && r->is_string()) rx = r->get<std::string>();
        }
        base::Logf("dupe",
                   "server rejected queued serial={} rx={} (already bound); removed from the queue \u2014 if this is "
                   "not a repeat, that vial's chip does not open this fill: check it in release mode",
                   e.serial, base::Quote(rx));
      }
      return resp && (resp->OK() || resp->status == 409);
    }
    case QueueEntry::Kind::Delete: {
      auto resp = http_->Do(ctx, CloudRequest("DELETE", endpoint_, kBindingsPath, e.del.Query(), api_key_));
      return resp && (resp->OK() || resp->status == 404);
    }
  }
  return false;
}

int Client::PendingCount() {
  {
    std::lock_guard slock(serials_mu_);
    if (queued_serials_) return pending_;
  }
  std::lock_guard lock(mu_);
  loadPending();
  std::lock_guard slock(serials_mu_);
  return pending_;
}

}  // namespace binding
