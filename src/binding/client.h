// The binding client: posts bindings, releases and voids to the cloud
// service, keeps what it cannot post in the offline queue file, and replays
// that file in the background.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/tasks.h"
#include "base/time.h"
#include "binding/http.h"
#include "binding/reason.h"

namespace binding {

// Errors of Lookup that callers compare against.
inline const base::ErrorKind ErrNotInRegistry{"binding: serial is not in the registry"};
inline const base::ErrorKind ErrNotBound{"binding: serial is not currently bound"};
inline const base::ErrorKind ErrUnreachable{"binding: cannot reach the endpoint"};
inline const base::ErrorKind ErrKeyRejected{"binding: API key rejected by the endpoint"};
// A Queued outcome whose request could not be written to the queue file
// either: it was neither sent nor saved.
inline const base::ErrorKind ErrNotSaved{"binding: request was neither sent nor saved"};
// A request queued without being sent, because an earlier request about the
// same serial is still waiting in the queue and must go first.
inline const base::ErrorKind ErrQueuedBehind{"binding: waiting behind a queued request for the same serial"};

// A link saved while the cloud was away that the cloud refused when the
// queue replayed it (409), and that is not a repeat of a link the cloud
// already has for the same fill: the vial was handed out as linked, and its
// chip does not open this fill's directions.
struct Refusal {
  std::string serial;
  std::string rx;        // the fill this station linked the serial to
  std::string bound_rx;  // the fill the cloud has it on; "" when it could not say
};

enum class Outcome {
  Posted = 0,
  Queued = 1,
  AlreadyBound = 2,
  KeyRejected = 3,
  Deleted = 4,
  NotBound = 5,
};
std::string_view OutcomeName(Outcome o);

// What Submit, Release and Void report: the outcome, and an error that says
// why when the request was not simply done.
struct Result {
  Outcome outcome = Outcome::Posted;
  std::optional<base::Error> error;
  // False only when a request was neither sent nor saved.
  bool Saved() const { return !(error && error->Is(ErrNotSaved)); }
};

// The record the service returns on lookup.
struct Binding {
  std::string serial;
  std::string rx_number;
  std::string ndc;
  std::string sig;
  std::string lang;
  base::Time paired_at;
};

struct QueueEntry;

// queue.jsonl in the per-user application folder.
base::Expected<std::string> DefaultQueueFile();

class Client {
 public:
  ~Client();  // stops the replay task
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result Submit(std::string_view station, std::string_view serial, std::string_view rx, std::string_view ndc,
                std::string_view sig, std::string_view lang, const base::Time& paired_at);

  // What the service has bound to the serial. Errors: ErrNotInRegistry,
  // ErrNotBound, ErrKeyRejected, ErrUnreachable (which also carries the
  // transport's kinds, such as base::ErrCanceled).
  base::Expected<Binding> Lookup(const base::Context& ctx, std::string_view serial);
  // A request that ctx ends before the service answers is queued like one
  // the service did not answer.
  Result Release(std::string_view serial, const Reason& reason, std::string_view station, const base::Context& ctx);
  Result Void(std::string_view serial, const Reason& reason, std::string_view station, const base::Context& ctx);

  // Called with the lines left after each replay pass that sent any (the
  // station's "waiting to send" count). Set before Start.
  void OnReplayed(std::function<void(int pending)> fn) { on_replayed_ = std::move(fn); }
  // Called for each refused link, once its line is out of the queue file.
  // Set before Start.
  void OnRefused(std::function<void(const Refusal&)> fn) { on_refused_ = std::move(fn); }

  // Starts the replay task: it first removes what a rewrite of the queue
  // cut short by a crash left beside it, then runs a pass every interval,
  // the first one interval from now.
  void Start();
  // Ends the replay task, waiting for a pass in progress. Later calls do
  // nothing.
  void Stop();
  // Replays the queue once, now; returns how many lines left its front (0
  // when the file could not be rewritten without them: they stay, and are
  // sent again). A pass that ctx ends stops at the line on the wire, which
  // stays. A pass that finds another program replaying the same file sends
  // nothing.
  int Drain(const base::Context& ctx);
  int Drain() { return Drain(base::Context::Background()); }
  // Non-blank lines in the queue file; 0 when it is missing or unreadable.
  // Read from the file, whichever program wrote them.
  int PendingCount();
  // Whether the queue file holds a line about this serial (a request about
  // it that the cloud has not had yet), whichever program wrote it.
  bool QueuedAhead(std::string_view serial);

  const std::string& QueueFile() const { return queue_file_; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  friend base::Expected<std::unique_ptr<Client>> NewClient(std::string_view, std::string, std::string, std::string,
                                                           base::Duration, std::shared_ptr<HttpClient>);
  Client(std::string endpoint, std::string api_key, std::string version, std::string queue_file,
         base::Duration interval, std::shared_ptr<HttpClient> http);

  Result Delete(std::string_view mode, std::string_view serial, const Reason& reason, std::string_view station,
                const base::Context& ctx);
  // Appends a line for a request that was not done; `why` says why.
  Result Enqueue(std::string_view line, std::string_view serial, std::string_view what, base::Error why);
  // What a replayed line came to.
  enum class Sent {
    Done,     // sent, or nothing to send: the line goes
    Repeat,   // a binding the service already had (409): the line goes
    NotDone,  // not sent (no answer, an error, ctx ended): the line stays
  };
  Sent Replay(const base::Context& ctx, const QueueEntry& e);
  // Removes what a rewrite of the queue cut short by a crash left beside it.
  void removeLeftovers();

  const std::string endpoint_;
  const std::string api_key_;
  const std::string version_;
  const std::string queue_file_;
  const base::Duration interval_;
  const std::shared_ptr<HttpClient> http_;

  // Every program on this queue file (the station and a console session, or
  // two stations) takes turns through two lock files beside it, each a
  // base::FileLock. The queue lock is held for each append, for a replay
  // pass's read of the file, and for its rewrite; never while a request is
  // on the wire, so a slow cloud does not hold up a technician's save. The
  // file is only ever opened under it, so an append never lands in a file
  // that a rewrite has just replaced. The replay lock is held across a whole
  // pass, sends included, so two programs never send the same lines; appends
  // never wait for it, and a pass that finds it held leaves the lines to the
  // program that holds it.
  const std::string lock_file_;
  const std::string replay_lock_file_;

  std::mutex pass_mu_;            // one replay pass of this client at a time
  bool rewrite_failing_ = false;  // under pass_mu_: the last rewrite failed (and said so)

  // What the queue file held when last read: the serials it has lines about
  // (so a new request about one of them queues behind instead of overtaking
  // it) and its line count, with the file's stamp then. Read again whenever
  // the stamp differs: any program's append or rewrite changes it.
  struct QueueState {
    std::optional<base::FileStamp> stamp;  // none: not read, or read without the lock
    std::unordered_set<std::string> serials;
    int lines = 0;
  };
  QueueState& currentState();  // under state_mu_
  std::mutex state_mu_;
  QueueState state_;
  std::function<void(int pending)> on_replayed_;
  std::function<void(const Refusal&)> on_refused_;

  std::mutex task_mu_;
  bool started_ = false;
  base::TaskGroup replay_;
};

// Fills the defaults (queue file, an interval below 1ns = 30s, an HTTP client
// with a 10-second limit) and trims the endpoint. Reads and creates nothing
// on disk. Fails only when no queue file is given and the default cannot be
// determined.
base::Expected<std::unique_ptr<Client>> NewClient(std::string_view endpoint, std::string api_key, std::string version,
                                                  std::string queue_file, base::Duration interval = {},
                                                  std::shared_ptr<HttpClient> http = nullptr);

}  // namespace binding
