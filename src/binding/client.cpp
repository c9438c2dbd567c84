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
      http_(std::move(http)),
      lock_file_(queue_file_ + ".lock"),
      replay_lock_file_(queue_file_ + ".replay") {}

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
    auto lock = base::FileLock::Acquire(lock_file_, base::FileLock::Mode::Exclusive);
    st = lock ? base::AppendLineSync(queue_file_, StripLineFeeds(line)) : base::Status(base::Fail(lock.error()));
  }
  if (st) return {Outcome::Queued, std::move(why)};
  base::Error err = st.error().Wrapf("{} failed and enqueue failed", what).With(ErrNotSaved);
  base::Logf("queue", "serial={} NOT saved: {}", serial, err);
  return {Outcome::Queued, std::move(err)};
}

bool Client::QueuedAhead(std::string_view serial) {
  std::string key = SerialKey(serial);
  std::lock_guard lock(state_mu_);
  return currentState().serials.contains(key);
}

int Client::PendingCount() {
  std::lock_guard lock(state_mu_);
  return currentState().lines;
}

Client::QueueState& Client::currentState() {
  // A look at the stamp costs no read: the lines are parsed again only when
  // some program appended to the file or rewrote it.
  auto stamp = base::StampFile(queue_file_);
  if (!stamp && stamp.error().Is(base::ErrNotExist)) {
    state_ = QueueState{};
    return state_;
  }
  if (stamp && state_.stamp == *stamp) return state_;
  QueueState fresh;
  base::Expected<std::string> content = std::string();
  {
    // The stamp is taken again under the lock, where no program is writing,
    // so it belongs to exactly the content read. Without the lock (another
    // program held it past the bound, which was logged) the content is still
    // read, but not remembered. The lines are parsed after the lock is let
    // go: the lock is held for the read alone.
    auto lock = base::FileLock::Acquire(lock_file_, base::FileLock::Mode::Shared);
    if (lock) {
      auto again = base::StampFile(queue_file_);
      if (again) fresh.stamp = *again;
    }
    content = base::ReadFile(queue_file_);
  }
  if (content) {
    std::vector<std::string> lines = SplitQueue(*content);
    for (const auto& line : lines) {
      QueueEntry e = ParseQueueLine(line);
      if (e.kind != QueueEntry::Kind::Drop && !e.serial.empty()) fresh.serials.insert(std::move(e.serial));
    }
    fresh.lines = static_cast<int>(lines.size());
  } else {
    fresh.stamp.reset();
  }
  state_ = std::move(fresh);
  return state_;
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
    removeLeftovers();
    while (!stop.WaitFor(interval_)) Drain(stop);
  });
}

void Client::Stop() {
  std::lock_guard lock(task_mu_);
  replay_.Stop();
  replay_.Join();
}

void Client::removeLeftovers() {
  // Under the queue's lock no rewrite is under way: every temporary file of
  // the queue is the leftover of one that a crash cut short.
  auto lock = base::FileLock::Acquire(lock_file_, base::FileLock::Mode::Exclusive);
  if (!lock) {
    base::Logf("queue", "cannot look for leftovers of an unfinished rewrite of {}: {}", queue_file_, lock.error());
    return;
  }
  auto removed = base::RemoveRewriteLeftovers(queue_file_);
  if (!removed) {
    base::Logf("queue", "cannot remove leftovers of an unfinished rewrite of {}: {}", queue_file_, removed.error());
    return;
  }
  for (const auto& path : *removed) {
    base::Logf("queue", "removed {}, left by a rewrite of the queue that did not finish (the queue kept its lines)",
               path);
  }
}

namespace {

// The lines of now without those a replay pass sent: the first `sent` of
// `read`. Only a replay pass rewrites the file, under the replay lock, and
// appends only add to its end, so the file still starts with them and the
// rest is what was appended meanwhile. Should someone have edited the file
// by hand meanwhile, each sent line is taken out where it first appears,
// and nothing else.
std::vector<std::string> withoutSent(std::vector<std::string> now, const std::vector<std::string>& read,
                                     std::size_t sent) {
  auto end = read.begin() + static_cast<std::ptrdiff_t>(sent);
  if (now.size() >= sent && std::equal(read.begin(), end, now.begin())) {
    now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(sent));
    return now;
  }
  for (auto line = read.begin(); line != end; ++line) {
    if (auto it = std::find(now.begin(), now.end(), *line); it != now.end()) now.erase(it);
  }
  return now;
}

}  // namespace

int Client::Drain(const base::Context& ctx) {
  std::lock_guard pass(pass_mu_);
  // An empty or missing queue is the usual case: it costs one look at the
  // folder entry, no lock.
  if (auto stamp = base::StampFile(queue_file_); stamp ? stamp->size == 0 : stamp.error().Is(base::ErrNotExist)) {
    return 0;
  }
  auto replay = base::FileLock::TryAcquire(replay_lock_file_);
  if (!replay) {
    if (replay.error().Is(base::ErrLockBusy)) {
      base::Logf("queue", "another program is sending the lines of {} now; this replay pass leaves them to it",
                 queue_file_);
    } else {
      base::Logf("queue", "no replay pass: {}", replay.error());
    }
    return 0;
  }

  std::vector<NumberedLine> numbered;
  {
    auto lock = base::FileLock::Acquire(lock_file_, base::FileLock::Mode::Shared);
    if (!lock) {
      base::Logf("queue", "no replay pass: {}", lock.error());
      return 0;
    }
    auto content = base::ReadFile(queue_file_);
    if (!content) return 0;
    numbered = SplitQueueNumbered(*content);
  }
  if (numbered.empty()) return 0;
  std::vector<std::string> lines;
  lines.reserve(numbered.size());
  for (auto& l : numbered) lines.push_back(std::move(l.text));

  // Sent without the queue's lock: appends made meanwhile go behind these
  // lines, and the serials they name stay in the file until the rewrite, so
  // a new request about one of them still queues behind. What became of a
  // line is only said once it is out of the file: a line whose removal
  // fails stays, and is sent (and spoken of) again.
  struct Said {
    std::string_view tag;
    std::string text;
  };
  std::vector<Said> said;
  std::vector<Refusal> refused;
  std::size_t done = 0;
  while (done < lines.size()) {
    QueueEntry e = ParseQueueLine(lines[done]);
    if (e.kind == QueueEntry::Kind::Drop) {
      // A line torn by a crash part way through its append is one of these.
      std::string_view text = lines[done];
      said.push_back(
          {"queue", fmt::format("{} line {} does not decode, dropped: {}{}", queue_file_, numbered[done].number,
                                base::Quote(text.substr(0, kShownBytes)), text.size() > kShownBytes ? "..." : "")});
    }
    Sent sent = Replay(ctx, e);
    if (sent == Sent::NotDone) break;
    if (sent == Sent::Repeat) {
      // The line goes, as a repeat of a link already made would. The cloud
      // is asked which fill it has: the same one means the link was made
      // before (its answer was lost); any other, or none it can name, means
      // the vial was handed out as linked and its chip does not open this
      // fill's directions.
      std::string rx;
      Json body = Json::parse(e.body, nullptr, false);
      if (body.is_object()) {
        if (auto r = body.find("rx_number"); r != body.end() && r->is_string()) rx = r->get<std::string>();
      }
      auto found = Lookup(ctx, e.serial);
      if (found && found->rx_number == rx) {
        said.push_back({"dupe", fmt::format("queued serial={} rx={} was linked to this fill already (a repeat); "
                                            "removed from the queue",
                                            e.serial, base::Quote(rx))});
      } else {
        said.push_back({"dupe", fmt::format("server rejected queued serial={} rx={} (already bound{}); removed from "
                                            "the queue \u2014 that vial's chip does not open this fill: check it in "
                                            "release mode",
                                            e.serial, base::Quote(rx),
                                            found ? fmt::format(" to rx={}", base::Quote(found->rx_number))
                                                  : std::string(", to a fill the cloud did not name"))});
        refused.push_back({e.serial, rx, found ? found->rx_number : std::string()});
      }
    }
    ++done;
  }
  if (done == 0) return 0;

  std::size_t left = 0;
  base::Status st;
  {
    auto lock = base::FileLock::Acquire(lock_file_, base::FileLock::Mode::Exclusive);
    if (!lock) st = base::Fail(lock.error());
    base::Expected<std::string> content = std::string();
    if (st) content = base::ReadFile(queue_file_);
    if (st && !content && !content.error().Is(base::ErrNotExist)) st = base::Fail(content.error());
    if (st) {
      std::vector<std::string> rest =
          withoutSent(content ? SplitQueue(*content) : std::vector<std::string>{}, lines, done);
      std::string out;
      for (const auto& l : rest) {
        out += l;
        out += '\n';
      }
      // Rewritten through a temporary file, so a crash leaves either the
      // old queue or the new one (and at worst the temporary file, removed
      // at the next start). Appends wait meanwhile, and go to the new file.
      st = base::WriteFileAtomic(queue_file_, out);
      left = rest.size();
    }
  }
  if (!st) {
    // Said once, not at every pass while the disk stays full.
    if (!rewrite_failing_) {
      base::Logf("queue",
                 "could not take the {} sent line(s) out of {}: {}; they stay in it and are sent again (the cloud "
                 "takes a repeat as a repeat)",
                 done, queue_file_, st.error());
    }
    rewrite_failing_ = true;
    if (on_replayed_) on_replayed_(PendingCount());
    return 0;
  }
  if (rewrite_failing_) base::Logf("queue", "{} is rewritten again: the lines sent are out of it", queue_file_);
  rewrite_failing_ = false;
  for (const auto& s : said) base::Logf(s.tag, "{}", s.text);
  if (on_replayed_) on_replayed_(static_cast<int>(left));
  if (on_refused_) {
    for (const auto& r : refused) on_refused_(r);
  }
  return static_cast<int>(done);
}

Client::Sent Client::Replay(const base::Context& ctx, const QueueEntry& e) {
  switch (e.kind) {
    case QueueEntry::Kind::Drop:
      return Sent::Done;
    case QueueEntry::Kind::Bind: {
      auto resp = http_->Do(ctx, CloudRequest("POST", endpoint_, kBindingsPath, {}, api_key_, e.body));
      if (resp && resp->OK()) return Sent::Done;
      if (resp && resp->status == 409) return Sent::Repeat;
      return Sent::NotDone;
    }
    case QueueEntry::Kind::Delete: {
      auto resp = http_->Do(ctx, CloudRequest("DELETE", endpoint_, kBindingsPath, e.del.Query(), api_key_));
      return resp && (resp->OK() || resp->status == 404) ? Sent::Done : Sent::NotDone;
    }
  }
  return Sent::NotDone;
}

}  // namespace binding
