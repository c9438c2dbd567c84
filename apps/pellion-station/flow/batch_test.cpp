// The batch void on the simulated reader, against a cloud on loopback whose
// answers each vial chooses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/time.h"
#include "flow/flow_rig_test_util.h"
#include "flow/stationflow.h"
#include "nfc/errors.h"
#include "nfc/scripted_test.h"

namespace agent {
namespace {

using testing::Rig;
using testing::validSerial;

constexpr std::string_view kStartMessage =
    "Every vial you place on the reader is retired for good, under the reason above. Use this for will-call cleanup "
    "where the labels have already been destroyed. The chips are not reusable afterwards.";

// The binding service's lookup and delete, per serial. A serial it was not
// told about is bound and deletes cleanly.
class Cloud {
 public:
  // The lookup and delete statuses are set apart so that a vial can pass one step and fail the
  // next: {200, true, 401} is found bound and then refused on the void. The bound field matters
  // only when lookup is 200.
  struct Answer {
    int lookup = 200;
    bool bound = true;
    int del = 200;
  };

  Cloud() {
    // One request per connection, so no idle kept-alive connection occupies a server thread when
    // the server is stopped.
    http_.set_keep_alive_max_count(1);
    http_.Get("/api/bindings/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      std::string serial = req.get_param_value("serial");
      {
        std::unique_lock lock(mu_);
        // Counted before the wait below, so AwaitLookups can see a request that is still being
        // held. The one condition variable serves both waits, hence notify_all.
        ++lookups_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      // Looked up after the inner scope has released mu_, because answerFor locks the same
      // non-recursive mutex. It also means an answer changed during a hold is the one sent.
      Answer a = answerFor(serial);
      res.status = a.lookup;
      if (a.lookup != 200) {
        res.set_content(R"({"error":"no"})", "application/json");
      } else if (a.bound) {
        // The prescription number is built from the serial, so a test can tell from row.rx alone
        // that the lookup's answer reached the right row. A row whose lookup failed has none.
        res.set_content(
            fmt::format(R"({{"bound":true,"ok":true,"binding":{{"serial":"{}","rx_number":"RX-{}",)"
                        R"("ndc":"00002","sig":"take one","lang":"en","paired_at":"2026-01-02T03:04:05Z"}}}})",
                        serial, serial),
            "application/json");
      } else {
        res.set_content(R"({"bound":false,"ok":true})", "application/json");
      }
    });
    http_.Delete("/api/bindings", [this](const httplib::Request& req, httplib::Response& res) {
      std::string serial = req.get_param_value("serial");
      {
        std::lock_guard lock(mu_);
        // Recorded before the status is chosen, so a delete answered with 401 or 503 counts as
        // well. Deletes therefore reports attempts, not successes.
        ++deletes_[serial];
        reasons_.push_back(req.get_param_value("mode") + ":" + req.get_param_value("reason"));
      }
      res.status = answerFor(serial).del;
      res.set_content("{}", "application/json");
    });
    // The port is bound before the serving thread starts, which makes URL() usable as soon as the
    // constructor returns and lets the system pick a free port.
    port_ = http_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { http_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait
    // for good.
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Cloud() {
    // A lookup handler may still be parked in its wait. It has to be let go first, or stopping the
    // server and joining its thread would wait on it.
    Hold(false);
    http_.stop();
    serving_.join();
  }
  // The handlers and the serving thread hold this object's address, so it must stay where it was
  // built.
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& serial, Answer a) {
    std::lock_guard lock(mu_);
    answers_[serial] = a;
  }
  // Lookups wait while held: the batch is then asking the cloud about a vial.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Counts lookups since construction, with no reset between batches. False means the count was
  // not reached within the wait limit.
  bool AwaitLookups(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kWait, [&] { return lookups_ >= n; });
  }
  // A serial that was never deleted gives 0, since the map creates a zero entry on first access.
  int Deletes(const std::string& serial) {
    std::lock_guard lock(mu_);
    return deletes_[serial];
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  // Returns a copy, so the handler can go on using the answer after the lock is gone and while a
  // test calls Set.
  Answer answerFor(const std::string& serial) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(serial);
    return it == answers_.end() ? Answer{} : it->second;
  }

  httplib::Server http_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int lookups_ = 0;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> deletes_;
  std::vector<std::string> reasons_;
};

// A temporary folder for the offline queue.
struct TempDir {
  std::filesystem::path path;
  // The process id keeps test processes running at once apart. Whatever an earlier user of the
  // same name left behind is cleared first, so a reused name, as in the refused-reason test, still
  // begins with an empty queue folder.
  explicit TempDir(const std::string& name) {
    path = std::filesystem::temp_directory_path() / fmt::format("pellion-batch-{}-{}", name, ::getpid());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// One running station with its own cloud and queue folder. The usual order is Begin, then Vial for
// each chip, then End. The rig is declared last because it uses the other two, and it must be gone
// before either of them.
struct Batch {
  Cloud cloud;
  TempDir dir;
  std::unique_ptr<Rig> rig;

  // queueWritable false: the queue file's place is taken by a folder.
  Batch(const std::string& name, bool withCloud = true, bool queueWritable = true,
        std::optional<ChipTimings> timings = std::nullopt)
      : dir(name) {
    Rig::Options o;
    if (timings) o.timings = *timings;
    if (withCloud) {
      // A path that is already a folder cannot be opened as a file for writing, which makes every
      // attempt to save a void fail without touching permissions. With a writable queue the folder
      // is simply not used.
      std::filesystem::create_directories(dir.path / "blocked.jsonl");
      auto queue = dir.path / (queueWritable ? "queue.jsonl" : "blocked.jsonl");
      auto client = binding::NewClient(cloud.URL(), "key", "0.10.1", queue.string());
      EXPECT_TRUE(client.has_value());
      o.client = std::shared_ptr<binding::Client>(std::move(*client));
    }
    rig = std::make_unique<Rig>(o);
    // The reader is emptied before the flow starts, so a batch opens ready for vials. Tests of the
    // lift-first path place a vial themselves before switching the mode.
    rig->reader->Lift();
    rig->Start();
  }
  ~Batch() { rig.reset(); }  // before the cloud goes

  // Starts the batch and waits for its first record.
  void Begin(const std::string& reason = "returned_to_stock") {
    // A failed ASSERT here ends only this helper, not the test that called it. The wait is met by
    // any earlier running record too, so a second batch in one test needs the records cleared
    // first.
    rig->Mode("batch_void", reason);
    ASSERT_TRUE(rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.running; }));
  }
  // Lays the vial on the reader, waits for the record it brings (the n-th
  // batch record after the start), lifts it.
  void Vial(const std::string& serial, std::size_t n) {
    rig->Place(serial);
    // The start record is the first batch record, so the record for vial n is number n + 1: the
    // first vial waits for two. This holds only while each vial brings one record and the records
    // have not been cleared since Begin.
    ASSERT_TRUE(rig->screen.records.Await<station::Batch>([](const station::Batch&) { return true; }, n + 1))
        << "vial " << serial;
    rig->LiftAndSettle();
  }
  station::Batch End() {
    // Leaving the batch screen is what ends the session, which then publishes its summary with
    // done set. If that never comes, the empty record returned lets the caller's checks fail
    // without dereferencing nothing.
    rig->Mode("fill");
    auto done = rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.done; });
    EXPECT_TRUE(done);
    return done.value_or(station::Batch{});
  }
  // Needs at least one batch record, so call it after Begin or after an awaited record.
  station::Batch Last() { return rig->screen.records.Of<station::Batch>().back(); }
};

const std::string kA = validSerial("K7M2P9Q");
const std::string kB = validSerial("B4TCH01");
const std::string kC = validSerial("B4TCH02");
const std::string kD = validSerial("B4TCH03");
const std::string kLabel = "returned to stock (unclaimed)";

// The count phrase comes from the caller, singular or plural. It is "0 chips" when vials failed
// and none was retired, because the short "Nothing was retired" text is kept for a batch with no
// failures either.
std::string retiredSummary(const std::string& chips) {
  return chips + " retired under " + kLabel +
         ". Put every chip in the HIPAA trash with its label. A retired serial is never issued to another vial.";
}

// Runs each case as a whole batch on a fresh station, comparing the record after every vial with
// the table, then the final counters, the summary, the log and what the cloud received.
TEST(BatchVoid, OutcomesPerVialAndTheSummary) {
  using Answer = Cloud::Answer;
  struct Vial {
    std::string serial;
    Answer answer;
    // What the record says after it.
    std::optional<station::BatchStatus> status;  // the row's; none when it adds no row
    std::string rx;
    std::string row_message;  // "*" for any non-empty text
    std::string message;      // the record's; "*" for "Serial <serial>: " and any text
    // A piece of text that exactly one log line must contain once the vial is done. Empty skips
    // the check.
    std::string log;
  };
  struct Case {
    const char* name;
    std::vector<Vial> vials;
    bool with_cloud = true;
    bool queue_writable = true;
    std::int64_t voided, queued, failed;
    std::string summary;
  };
  // A 503 on the lookup does not stop a void: the batch carries on without a prescription number
  // and tries the delete. The second 503 then puts the void in the queue, or makes a failed row if
  // the queue cannot be written.
  const Answer offline{503, true, 503};
  const std::string queuedRow = "saved here, not confirmed by the cloud yet";
  // The four failures in "every vial failed" stop at different points: unknown serial, serial not
  // bound, key refused on lookup, and key refused on the void itself. Only the last row carries an
  // RX number, because only its lookup succeeded. In "two queued and one failed" the waiting count
  // in the message climbs from 1 to 2, and the summary counts queued voids as retired: 0 + 2 gives
  // "2 chips".
  const Case cases[] = {
      {"one voided",
       {{kA,
         {},
         station::BatchStatus::Voided,
         "RX-" + kA,
         "",
         "Serial " + kA + " retired. Put the chip in the HIPAA trash with its label, then place the next vial.",
         "[void] ok serial=" + kA + " reason=returned_to_stock (1 voided)"}},
       true,
       true,
       1,
       0,
       0,
       retiredSummary("1 chip")},
      {"the same vial twice",
       {{kA,
         {},
         station::BatchStatus::Voided,
         "RX-" + kA,
         "",
         "Serial " + kA + " retired. Put the chip in the HIPAA trash with its label, then place the next vial.",
         "[void] ok serial=" + kA},
        {kA,
         {},
         std::nullopt,
         "",
         "",
         "Serial " + kA + " is already in this batch. Lift the vial and place the next one.",
         ""}},
       true,
       true,
       1,
       0,
       0,
       retiredSummary("1 chip")},
      {"two queued and one failed",
       {{kA, offline, station::BatchStatus::Queued, "", queuedRow,
         "Serial " + kA +
             " is saved on this station and goes up when the connection is back (1 waiting). The label is "
             "destroyed, so carry on.",
         "[queue] offline void serial=" + kA + " reason=returned_to_stock: void: server returned status 503"},
        {kB, offline, station::BatchStatus::Queued, "", queuedRow,
         "Serial " + kB +
             " is saved on this station and goes up when the connection is back (2 waiting). The label is "
             "destroyed, so carry on.",
         "[lookup] OFFLINE serial=" + kB + ": "},
        {kC,
         {404, false, 200},
         station::BatchStatus::Failed,
         "",
         "This chip is not Corvane stock, so there is nothing to retire. Set it aside.",
         "Serial " + kC + ": This chip is not Corvane stock, so there is nothing to retire. Set it aside.",
         "[lookup] REFUSED serial=" + kC + ": not in the registry"}},
       true,
       true,
       0,
       2,
       1,
       retiredSummary("2 chips") +
           " 2 of them are saved on this station and go up when the connection is back. 1 was not retired and is "
           "listed below. Set that vial aside for the pharmacist."},
      {"every vial failed",
       {{kA,
         {404, false, 200},
         station::BatchStatus::Failed,
         "",
         "This chip is not Corvane stock, so there is nothing to retire. Set it aside.",
         "*",
         "[lookup] REFUSED serial=" + kA + ": not in the registry"},
        {kB,
         {200, false, 200},
         station::BatchStatus::Failed,
         "",
         "This chip is already free, so there is nothing to retire. Set it aside for the pharmacist.",
         "*",
         "[lookup] REFUSED serial=" + kB + ": not currently bound"},
        {kC,
         {401, true, 200},
         station::BatchStatus::Failed,
         "",
         "The cloud would not accept this station's key. Nothing was changed. Ask the pharmacist to check api_key in "
         "pellion-agent.json.",
         "*",
         "[auth] API key rejected by the lookup endpoint — check pellion-agent.json"},
        {kD,
         {200, true, 401},
         station::BatchStatus::Failed,
         "RX-" + kD,
         "The cloud would not accept this station's key, so nothing was retired. Ask the pharmacist to check api_key "
         "in pellion-agent.json.",
         "*",
         "[auth] API key rejected on void serial=" + kD +
             " — check pellion-agent.json (NOT queued): void: server returned status 401"}},
       true,
       true,
       0,
       0,
       4,
       retiredSummary("0 chips") +
           " 4 were not retired and are listed below. Set those vials aside for the pharmacist."},
      // Neither sent nor saved: listed as failed, never as queued.
      {"a void the queue could not hold",
       {{kA, offline, station::BatchStatus::Failed, "", "*", "*", "[void] FAILED serial=" + kA + ": "}},
       true,
       false,
       0,
       0,
       1,
       retiredSummary("0 chips") + " 1 was not retired and is listed below. Set that vial aside for the pharmacist."},
      {"no cloud on this station",
       {{kA,
         {},
         station::BatchStatus::Failed,
         "",
         "This station is not connected to the cloud, so nothing was retired.",
         "*",
         "[void] FAILED serial=" + kA}},
       false,
       true,
       0,
       0,
       1,
       retiredSummary("0 chips") + " 1 was not retired and is listed below. Set that vial aside for the pharmacist."},
      {"ended before any chip", {}, true, true, 0, 0, 0, "Nothing was retired in this batch."},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index becomes part of the folder name: the first case uses 0, the second 1.
    Batch batch(std::to_string(&c - cases), c.with_cloud, c.queue_writable);
    // Set before the batch starts, so each lookup meets its intended answer. In the case without a
    // cloud client these answers are never asked for.
    for (const auto& v : c.vials) batch.cloud.Set(v.serial, v.answer);
    batch.Begin();
    // No vial has been placed yet, so the newest batch record is still the one published at the
    // start.
    auto start = batch.Last();
    EXPECT_TRUE(start.running);
    EXPECT_FALSE(start.done);
    EXPECT_EQ(start.reason, "returned_to_stock");
    EXPECT_EQ(start.reason_label, kLabel);
    EXPECT_EQ(start.message, kStartMessage);
    EXPECT_FALSE(start.lift);
    EXPECT_TRUE(batch.rig->log.Await(
        "[start] BATCH VOID mode: every chip read is retired permanently, reason=returned_to_stock"));

    std::vector<station::BatchStatus> statuses;
    for (std::size_t i = 0; i < c.vials.size(); ++i) {
      const Vial& v = c.vials[i];
      SCOPED_TRACE(v.serial);
      ASSERT_NO_FATAL_FAILURE(batch.Vial(v.serial, i + 1));
      auto b = batch.Last();
      EXPECT_TRUE(b.running);
      // Grows only for vials that add a row, and so gives the expected row count. In "the same
      // vial twice" it stays at 1 after the second placing, which must change the message but not
      // the rows.
      if (v.status) statuses.push_back(*v.status);
      ASSERT_EQ(b.rows.size(), statuses.size());
      if (v.status) {
        const auto& row = b.rows.back();
        EXPECT_EQ(row.serial, v.serial);
        EXPECT_EQ(row.status, *v.status);
        EXPECT_EQ(row.rx, v.rx);
        if (v.row_message == "*") {
          EXPECT_FALSE(row.message.empty());
        } else {
          EXPECT_EQ(row.message, v.row_message);
        }
        EXPECT_TRUE(base::ParseRFC3339(row.ts).has_value()) << row.ts;
      }
      if (v.message == "*") {
        // A failed vial's record message is its row message behind the serial, so the two are
        // checked against each other where the exact wording is left open.
        EXPECT_EQ(b.message, "Serial " + v.serial + ": " + b.rows.back().message);
      } else {
        EXPECT_EQ(b.message, v.message);
      }
      if (!v.log.empty()) {
        EXPECT_EQ(batch.rig->log.With(v.log).size(), 1u) << ::testing::PrintToString(batch.rig->log.Lines());
      }
    }

    auto done = batch.End();
    EXPECT_FALSE(done.running);
    EXPECT_TRUE(done.done);
    EXPECT_EQ(done.voided, c.voided);
    EXPECT_EQ(done.queued, c.queued);
    EXPECT_EQ(done.failed, c.failed);
    EXPECT_EQ(done.rows.size(), statuses.size());
    EXPECT_EQ(done.message, c.summary);
    // The summary depends only on the counters and the reason label, so working it out again from
    // the finished record must give the same text.
    EXPECT_EQ(batchSummary(done), c.summary);
    EXPECT_TRUE(batch.rig->log.Await(
        fmt::format("[stop] batch void: voided={} queued={} failed={}", c.voided, c.queued, c.failed)));
    // A queued void must also show outside the batch record: in the waiting count of the latest
    // Stats, and in a Status that has the cloud down, which the failed lookup set.
    if (c.queued > 0) {
      EXPECT_EQ(batch.rig->screen.records.Of<station::Stats>().back().queued, c.queued);
      EXPECT_FALSE(batch.rig->screen.records.Of<station::Status>().back().cloud);
    }
    for (const auto& v : c.vials) {
      // Each vial is voided at most once, always as a void under the batch's
      // reason.
      EXPECT_LE(batch.cloud.Deletes(v.serial), 1);
    }
    // The delete handler notes refused attempts as well, so this covers voids that ended queued or
    // failed. Cases that sent nothing pass with an empty list.
    for (const auto& r : batch.cloud.Reasons()) EXPECT_EQ(r, "void:returned_to_stock");
  }
}

// One of a kind is counted in the singular.
TEST(BatchVoid, TheSummaryCountsInWholeSentences) {
  struct Case {
    std::int64_t voided, queued, failed;
    std::string summary;
  };
  const std::string queuedOne = " 1 of them is saved on this station and goes up when the connection is back.";
  const std::string failedOne = " 1 was not retired and is listed below. Set that vial aside for the pharmacist.";
  // Voided and queued are added for the chip count, so {2, 1, 1} reads "3 chips" with one of them
  // waiting. {0, 0, 1} has nothing retired but still gets the long form, since a failure has to be
  // listed.
  const Case cases[] = {
      {0, 0, 0, "Nothing was retired in this batch."},
      {0, 1, 0, retiredSummary("1 chip") + queuedOne},
      {2, 1, 1, retiredSummary("3 chips") + queuedOne + failedOne},
      {0, 3, 2,
       retiredSummary("3 chips") +
           " 3 of them are saved on this station and go up when the connection is back. 2 were not retired and are "
           "listed below. Set those vials aside for the pharmacist."},
      {0, 0, 1, retiredSummary("0 chips") + failedOne},
  };
  for (const auto& c : cases) {
    // No rig is needed here: batchSummary reads just the label and the three counters, and its
    // rows may stay empty.
    station::Batch b;
    b.reason_label = kLabel;
    b.voided = c.voided;
    b.queued = c.queued;
    b.failed = c.failed;
    EXPECT_EQ(batchSummary(b), c.summary) << c.voided << "/" << c.queued << "/" << c.failed;
  }
}

TEST(BatchVoid, AReasonOutsideTheTableIsRefusedBeforeAnyChipIsRead) {
  // Covers an empty code, an unknown one, and one with capitals.
  for (const std::string reason : {"", "nonsense", "Wrong_Drug"}) {
    SCOPED_TRACE(reason);
    Batch batch("refused");
    batch.rig->Place(kA);
    batch.rig->reader->Fail(std::nullopt);  // counts connects from here
    batch.rig->Mode("batch_void", reason);
    // Waits for any batch record, since a refused batch never reports running and Begin would time
    // out.
    auto refused = batch.rig->screen.records.Await<station::Batch>([](const station::Batch&) { return true; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "That is not a reason this station knows. Pick one from the list and start the batch again.");
    EXPECT_FALSE(refused->running);
    EXPECT_FALSE(refused->done);
    EXPECT_TRUE(refused->reason.empty());
    EXPECT_TRUE(refused->rows.empty());
    EXPECT_EQ(refused->voided + refused->queued + refused->failed, 0);
    EXPECT_TRUE(batch.rig->log.Await("[batch] refused: binding: unknown reason code: \"" + reason + "\""));
    // The screen stays where the operator put it; the session has ended.
    EXPECT_EQ(batch.rig->screen.server.WorkMode(), station::WorkMode::BatchVoid);
    // The mode is changed and the Off step awaited before anything is counted, so a session that
    // had wrongly started would have had its chance to show.
    batch.rig->Mode("fill");
    ASSERT_TRUE(batch.rig->AwaitVial(station::VialStep::Off));
    // With a chip lying on the reader, zero connects proves that the reason is checked before the
    // reader is touched.
    EXPECT_EQ(batch.rig->reader->Connects(), 0);
    // The refusal is the only record: the session returns early and does not go through the
    // closing summary.
    EXPECT_EQ(batch.rig->screen.records.Of<station::Batch>().size(), 1u);
    EXPECT_TRUE(batch.rig->log.With("[start] BATCH VOID").empty());
    EXPECT_EQ(batch.cloud.Deletes(kA), 0);
  }
}

// "End batch" pressed while the cloud is asked about a vial: the vial is left
// as it was. Nothing is sent or queued, no row is added, and the cloud is not
// shown offline for a lookup the station itself cut short.
TEST(BatchVoid, EndedDuringALookupLeavesTheVialAsItWas) {
  Batch batch("ended");
  batch.Begin();
  // Held only after the batch is running, so the lookup that gets stuck is the one for the vial
  // placed next.
  batch.cloud.Hold(true);
  batch.rig->Place(kA);
  // Once the cloud has counted the request, the station is known to be inside its lookup. Ending
  // the batch earlier could miss the moment under test.
  ASSERT_TRUE(batch.cloud.AwaitLookups(1));
  // The lookup is still held here, so the summary can only arrive if the station abandons its
  // request without waiting for the reply.
  auto done = batch.End();
  batch.cloud.Hold(false);
  EXPECT_TRUE(done.rows.empty());
  EXPECT_EQ(done.voided + done.queued + done.failed, 0);
  EXPECT_EQ(done.message, "Nothing was retired in this batch.");
  EXPECT_TRUE(batch.rig->log.Await("[stop] batch void: voided=0 queued=0 failed=0"));
  EXPECT_EQ(batch.cloud.Deletes(kA), 0);
  auto queue = batch.dir.path / "queue.jsonl";
  // A missing file and an empty one both mean that nothing was queued.
  EXPECT_TRUE(!std::filesystem::exists(queue) || std::filesystem::file_size(queue) == 0);
  // Checks every status published, not just the latest, because a brief offline notice would also
  // be wrong.
  for (const auto& s : batch.rig->screen.records.Of<station::Status>()) EXPECT_TRUE(s.cloud);
  EXPECT_TRUE(batch.rig->log.With("OFFLINE").empty());
  EXPECT_TRUE(batch.rig->log.With("[queue]").empty());
}

// "Start batch" with the vial just linked still on the reader: that vial is
// not the batch's. Nothing is read or sent while it stays; lifted and placed
// again, it is retired like any other.
TEST(BatchVoid, AVialOnTheReaderAtTheStartIsLeftAlone) {
  Batch batch("onreader");
  batch.rig->Place(kA);
  batch.rig->Mode("batch_void", "returned_to_stock");
  auto waiting = batch.rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.running; });
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->lift);
  EXPECT_EQ(waiting->message, "Lift the vial on the reader; the batch retires only vials placed from now on");
  EXPECT_TRUE(batch.rig->log.Await("[batch] a vial was on the reader when the batch started"));
  // The batch keeps looking at the reader, and still leaves the vial alone.
  batch.rig->reader->Fail(std::nullopt);
  // The connect count starts again at the Fail call above, so these 20 looks all happen while the
  // batch is waiting for the lift. The checks below would mean little if the reader had not been
  // polled.
  ASSERT_TRUE(batch.rig->reader->AwaitConnects(20));
  EXPECT_EQ(batch.cloud.Deletes(kA), 0);
  // No log line names the serial, so the chip was not even read, let alone looked up.
  EXPECT_TRUE(batch.rig->log.With("serial=" + kA).empty());
  auto still = batch.Last();
  EXPECT_TRUE(still.lift);
  EXPECT_TRUE(still.rows.empty());

  ASSERT_NO_FATAL_FAILURE(batch.rig->LiftAndSettle());
  // The waiting record was running too; only lift being false tells the ready record from it.
  auto ready =
      batch.rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.running && !b.lift; });
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->message, kStartMessage);
  EXPECT_EQ(batch.cloud.Deletes(kA), 0);

  // The serial was not noted as seen while it was being left alone, so this placing is handled as
  // a new vial and not reported as already in the batch.
  batch.rig->Place(kA);
  auto voided = batch.rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.voided == 1; });
  ASSERT_TRUE(voided);
  ASSERT_EQ(voided->rows.size(), 1u);
  EXPECT_EQ(voided->rows[0].serial, kA);
  EXPECT_FALSE(voided->lift);
  ASSERT_NO_FATAL_FAILURE(batch.rig->LiftAndSettle());
  auto done = batch.End();
  EXPECT_EQ(done.voided, 1);
  EXPECT_EQ(batch.cloud.Deletes(kA), 1);
}

// The screen is left while the vial that was there at the start still sits
// on the reader: nothing was retired, and the summary says so.
TEST(BatchVoid, EndedBeforeTheVialOnTheReaderWasLifted) {
  Batch batch("endedlift");
  batch.rig->Place(kA);
  batch.rig->Mode("batch_void", "returned_to_stock");
  ASSERT_TRUE(batch.rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.lift; }));
  auto done = batch.End();
  // The wait for the lift ends without success and the reading loop is skipped, yet the closing
  // summary still has to clear the lift prompt.
  EXPECT_FALSE(done.lift);
  EXPECT_TRUE(done.rows.empty());
  EXPECT_EQ(done.message, "Nothing was retired in this batch.");
  EXPECT_EQ(batch.cloud.Deletes(kA), 0);
}

// The reader fails as the batch starts, with a vial on it: that is not taken
// for a clear reader. Back again with the vial still there, the batch still
// leaves it alone until it is lifted.
TEST(BatchVoid, AReaderInTroubleAtTheStartIsNotTakenForAClearOne) {
  Batch batch("troubled");
  batch.rig->Place(kA);
  // The reader fails before the mode changes, so the batch's very first look gets an error instead
  // of an answer about the chip.
  batch.rig->reader->Fail(base::Error(nfc::ErrNoReader));
  batch.rig->Mode("batch_void", "returned_to_stock");
  auto waiting = batch.rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.running; });
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->lift);
  batch.rig->reader->Fail(std::nullopt);
  // Twenty connects after the recovery give the batch ample chance to mistake the vial for a new
  // one.
  ASSERT_TRUE(batch.rig->reader->AwaitConnects(20));
  EXPECT_EQ(batch.cloud.Deletes(kA), 0);
  EXPECT_TRUE(batch.Last().lift);
  ASSERT_NO_FATAL_FAILURE(batch.rig->LiftAndSettle());
  ASSERT_TRUE(
      batch.rig->screen.records.Await<station::Batch>([](const station::Batch& b) { return b.running && !b.lift; }));
  // The vial was lifted but not placed again, so the batch ends with nothing retired.
  EXPECT_EQ(batch.End().voided, 0);
  EXPECT_EQ(batch.cloud.Deletes(kA), 0);
}

TEST(BatchVoid, EachBatchStartsAfresh) {
  Batch batch("afresh");
  batch.Begin();
  ASSERT_NO_FATAL_FAILURE(batch.Vial(kA, 1));
  EXPECT_EQ(batch.End().voided, 1);
  // Begin and Vial search all recorded batches, and the first batch's records would satisfy both
  // at once. Clearing also restarts the numbering, so the next vial is number 1 again.
  batch.rig->screen.records.Clear();
  batch.Begin();
  auto start = batch.Last();
  EXPECT_TRUE(start.rows.empty());
  EXPECT_EQ(start.voided, 0);
  // The same vial again: a new batch handles it (the cloud has it unbound now).
  batch.cloud.Set(kA, {200, false, 200});
  ASSERT_NO_FATAL_FAILURE(batch.Vial(kA, 1));
  auto b = batch.Last();
  ASSERT_EQ(b.rows.size(), 1u);
  // A failed row shows that the cloud was asked again. Had the serials seen been carried over,
  // there would be only an "already in this batch" message and no row.
  EXPECT_EQ(b.rows[0].status, station::BatchStatus::Failed);
  auto done = batch.End();
  EXPECT_EQ(done.failed, 1);
  EXPECT_EQ(done.voided, 0);
}

// The screen is sent the newest 500 rows; the counters and the session's
// own rows count every vial. (A station without a cloud, so that each vial
// costs only its chip.)
TEST(BatchVoid, MoreThanFiveHundredVials) {
  nfc::testing::FastChecks fast;
  Batch batch("many", false, true,
              ChipTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(2)});
  std::vector<std::string> serials;
  for (int i = 0; serials.size() < 503; ++i) {
    // A body may have no check character and is then skipped, so the loop runs until 503 serials
    // are collected, however many values of i that takes.
    std::string body = fmt::format("M{:06}", i);
    if (auto check = serialcode::CheckCharacter(body)) serials.push_back(body + *check);
  }
  batch.Begin();
  for (std::size_t i = 0; i < serials.size(); ++i) {
    batch.rig->Place(serials[i]);
    // Waits on the failed counter and not on a record number, because the periodic clearing below
    // would upset the numbering. Vial i brings the counter to i + 1.
    ASSERT_TRUE(batch.rig->screen.records.Await<station::Batch>([&](const station::Batch& b) {
      return b.failed == static_cast<std::int64_t>(i + 1);
    })) << i;
    ASSERT_NO_FATAL_FAILURE(batch.rig->LiftAndSettle(8));
    // Clears after vials 100, 200 and so on. Nothing is lost, since every later wait is for a
    // record that has not been published yet.
    if (i % 100 == 99) batch.rig->screen.records.Clear();  // keeps the recorder's search short
  }
  auto done = batch.End();
  EXPECT_EQ(done.failed, 503);
  // Of 503 rows the newest 500 are sent, so the three oldest, serials[0] to serials[2], drop out
  // and the first row shown is serials[3]. The failed counter and the summary still say 503.
  ASSERT_EQ(done.rows.size(), 500u);
  EXPECT_EQ(done.rows.front().serial, serials[3]);
  EXPECT_EQ(done.rows.back().serial, serials.back());
  EXPECT_EQ(done.message, retiredSummary("0 chips") +
                              " 503 were not retired and are listed below. Set those vials aside for the pharmacist.");
  EXPECT_TRUE(batch.rig->log.Await("[stop] batch void: voided=0 queued=0 failed=503"));
}

}  // namespace
}  // namespace agent
