// One queue file shared by several programs at once (the tray station and a
// console session, or two stations): real processes that queue bindings
// while others replay them to a cloud on loopback, some of them killed at
// random moments. Nothing queued is lost, and nothing is sent twice except
// where a kill allows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/testkit/worker.h"
#include "binding/client.h"
#include "binding/queue.h"

namespace binding {
namespace {

namespace fs = std::filesystem;
using base::testing::Worker;
using namespace std::chrono;

// The cloud: takes each binding once (201) and answers a repeat with 409,
// noting the order in which the bindings of each serial arrived.
class Cloud {
 public:
  Cloud() {
    server_.Post("/api/bindings", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string serial = body.is_object() && body["serial"].is_string() ? body["serial"].get<std::string>() : "";
      std::lock_guard lock(mu_);
      auto& seen = arrivals_[serial];
      seen.push_back(++count_);
      res.status = seen.size() == 1 ? 201 : 409;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~Cloud() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every serial, with the numbers of its arrivals among all (from 1).
  std::map<std::string, std::vector<long>> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  long Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  long count_ = 0;
  std::map<std::string, std::vector<long>> arrivals_;
};

class QueueProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("queue-process-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    queue_ = (dir_ / "queue.jsonl").string();
    base::SetLogOutput([](std::string_view) {});
  }
  void TearDown() override {
    base::SetLogOutput(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<Worker> Queuer(const std::string& prefix, long count) {
    auto w = Worker::Start(kWorker, {"queue", queue_, Journal(prefix), prefix, std::to_string(count)});
    EXPECT_NE(w, nullptr);
    return w;
  }
  std::unique_ptr<Worker> Replayer() {
    auto w = Worker::Start(kWorker, {"replay", cloud_.URL(), queue_});
    EXPECT_NE(w, nullptr);
    return w;
  }
  std::string Journal(const std::string& prefix) { return (dir_ / ("journal-" + prefix + ".txt")).string(); }
  // The serials a queuer noted as saved.
  std::vector<std::string> Queued(const std::string& prefix) {
    std::vector<std::string> out;
    std::ifstream in(Journal(prefix));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("queued ") && line.size() > 7) out.push_back(line.substr(7));
    }
    return out;
  }
  // What is left in the queue, sent by this process.
  void DrainRest() {
    auto c = NewClient(cloud_.URL(), "", "0.10.1", queue_);
    ASSERT_TRUE(c.has_value());
    (*c)->Drain();
    EXPECT_EQ((*c)->PendingCount(), 0);
  }
  // Temporary files of the queue left in its folder.
  int Leftovers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      n += e.path().filename().string().starts_with("queue.jsonl.tmp-");
    return n;
  }

  const std::string kWorker = base::testing::ProgramBeside("binding_queue_worker");
  fs::path dir_;
  std::string queue_;
  Cloud cloud_;
};

// Two programs queue while two others replay, all at once: every binding
// reaches the cloud exactly once, and the queue ends empty.
TEST_F(QueueProcessTest, TwoQueueWhileTwoReplayAndNothingIsLostOrRepeated) {
#ifdef _WIN32
  constexpr long kEach = 60;  // a program starts and flushes slowly under wine
#else
  constexpr long kEach = 200;
#endif
  std::vector<std::unique_ptr<Worker>> queuers, replayers;
  for (const char* prefix : {"A", "B"}) queuers.push_back(Queuer(prefix, kEach));
  for (int i = 0; i < 2; ++i) replayers.push_back(Replayer());
  for (auto& w : replayers) ASSERT_TRUE(w->Send("g"));
  for (auto& w : queuers) ASSERT_TRUE(w->Send("g"));
  for (auto& w : queuers) {
    w->CloseInput();
    EXPECT_EQ(w->Wait(), 0);
  }
  for (auto& w : replayers) {
    w->CloseInput();
    EXPECT_EQ(w->Wait(), 0);
  }
  long sent_by_workers = cloud_.Count();
  DrainRest();

  auto arrivals = cloud_.Arrivals();
  std::set<std::string> queued;
  for (const char* prefix : {"A", "B"}) {
    auto got = Queued(prefix);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kEach)) << prefix;
    queued.insert(got.begin(), got.end());
  }
  for (const auto& serial : queued) {
    auto it = arrivals.find(serial);
    ASSERT_NE(it, arrivals.end()) << "lost: " << serial;
    EXPECT_EQ(it->second.size(), 1u) << serial << " was sent " << it->second.size() << " times";
  }
  EXPECT_EQ(arrivals.size(), queued.size()) << "nothing else reached the cloud";
  EXPECT_EQ(*base::ReadFile(queue_), "");
  EXPECT_EQ(Leftovers(), 0);
  std::cout << "queued=" << queued.size() << " sent while queuing went on=" << sent_by_workers << "\n";
}

// A queuer and a replayer, both killed at random moments and started again,
// round after round. Every binding noted as saved reaches the cloud. A
// binding reaches it twice only where a replayer was killed after sending it
// and before taking it out of the file (the at-least-once of the queue): so
// between any two arrivals of one serial a replayer was killed.
TEST_F(QueueProcessTest, KilledAtRandomMomentsLosesNothingAndRepeatsOnlyAcrossAKill) {
#ifdef _WIN32
  constexpr int kRounds = 8;
#else
  constexpr int kRounds = 20;
#endif
  std::mt19937 rng(2612);
  std::vector<long> kills;  // the cloud's count of arrivals once each replayer was gone
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string prefix = fmt::format("R{}-", round);
    auto queuer = Queuer(prefix, 0);
    auto replayer = Replayer();
    ASSERT_TRUE(replayer->Send("g"));
    ASSERT_TRUE(queuer->Send("g"));
    // Once the queuer is at work (its journal grows), each is killed at a
    // random moment of what follows.
    for (int i = 0; i < 10000 && Queued(prefix).empty(); ++i) std::this_thread::sleep_for(milliseconds(1));
    std::vector<Worker*> order{queuer.get(), replayer.get()};
    if (rng() % 2) std::swap(order[0], order[1]);
    for (Worker* w : order) {
      std::this_thread::sleep_for(microseconds(2000 + rng() % 30000));
      w->Kill();
      EXPECT_EQ(w->Wait(), -1) << "a worker ended by itself in round " << round;
      if (w != replayer.get()) continue;
      // A request the replayer wrote before it died may still be on its way
      // in: the mark is taken once the cloud has been quiet for a moment.
      long seen = -1;
      while (seen != cloud_.Count()) {
        seen = cloud_.Count();
        std::this_thread::sleep_for(milliseconds(30));
      }
      kills.push_back(seen);
    }
    // Whatever the moment, the queue holds whole lines only.
    auto text = base::ReadFile(queue_);
    if (!text) continue;
    if (!text->empty() && text->back() != '\n') ++torn;
    for (const auto& line : SplitQueue(*text)) torn += ParseQueueLine(line).kind != QueueEntry::Kind::Bind;
  }
  EXPECT_EQ(torn, 0) << "no partial line was ever seen in the queue";

  // The next start of a station removes what a rewrite cut short left.
  {
    auto c = NewClient(cloud_.URL(), "", "0.10.1", queue_, hours(1));
    ASSERT_TRUE(c.has_value());
    (*c)->Start();
    (*c)->Stop();
  }
  EXPECT_EQ(Leftovers(), 0);
  DrainRest();

  auto arrivals = cloud_.Arrivals();
  std::size_t queued = 0, repeated = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& serial : Queued(fmt::format("R{}-", round))) {
      ++queued;
      EXPECT_TRUE(arrivals.contains(serial)) << "lost: " << serial;
    }
  }
  for (const auto& [serial, at] : arrivals) {
    for (std::size_t i = 1; i < at.size(); ++i) {
      ++repeated;
      bool killed_between =
          std::any_of(kills.begin(), kills.end(), [&](long k) { return at[i - 1] <= k && k < at[i]; });
      EXPECT_TRUE(killed_between) << serial << " was sent again (arrivals " << at[i - 1] << " and " << at[i]
                                  << ") with no replayer killed in between";
    }
  }
  EXPECT_GT(queued, 0u) << "the queuers got some work done";
  std::cout << "rounds=" << kRounds << " queued=" << queued << " at the cloud=" << arrivals.size()
            << " repeats across a kill=" << repeated << "\n";
}

}  // namespace
}  // namespace binding
