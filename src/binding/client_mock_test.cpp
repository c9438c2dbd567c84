// The binding client against the real pellion-mock process on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "binding/client.h"
#include "binding/mock_process_test_util.h"
#include "binding/queue.h"
#include "serialcode/serialcode.h"

namespace binding {
namespace {

namespace fs = std::filesystem;
using testing::MockProcess;
using namespace std::chrono;

// Gives each test a folder of its own with a queue path in it. SetUp does not create the queue
// file, so a test can tell from the file's existence whether anything was queued.
class ClientMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("binding-mock-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    queue_ = (dir_ / "queue.jsonl").string();
  }
  void TearDown() override {
    // The error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::unique_ptr<MockProcess> StartMock(std::vector<std::string> args = {}) {
    auto m = MockProcess::Start(PELLION_MOCK_PATH, std::move(args));
    EXPECT_NE(m, nullptr);
    return m;
  }
  // The version given here is what LookupReleaseAndVoid looks for in the mock's log as
  // agent=0.10.1. Start is not called on these clients, so their queue is replayed only when a
  // test calls Drain.
  std::unique_ptr<Client> Make(const std::string& endpoint) {
    auto c = NewClient(endpoint, "key", "0.10.1", queue_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Asks the mock directly, past the Client under test. ordered_json keeps members in the order
  // they arrived, which the text comparison in ServiceDownThenBack depends on.
  static nlohmann::ordered_json List(const MockProcess& m) {
    auto resp = NewHttpClient()->Do(base::Context::Background(), {"GET", m.URL() + "/api/bindings", {}, ""});
    EXPECT_TRUE(resp.has_value());
    return nlohmann::ordered_json::parse(resp->body);
  }

  fs::path dir_;
  std::string queue_;
};

// The first client meets 500 answers and fills the queue; a second client, sharing only the queue
// file with it, replays the lines to a mock that works.
TEST_F(ClientMockTest, ServiceDownThenBack) {
  auto down = StartMock({"--fail"});
  auto c = Make(down->URL());
  std::vector<std::string> serials = {"TEST000W", "TEST001X", "TEST002Y"};
  for (const auto& s : serials) {
    Result r = c->Submit("st-1", s, "RX-" + s, "12345678901", "take one", "en", base::Now());
    EXPECT_EQ(r.outcome, Outcome::Queued);
    EXPECT_EQ(r.error->message(), "submit: server returned status 500");
  }
  // Read before the replay, because a successful Drain empties the file and the bodies are
  // compared further down.
  auto lines = SplitQueue(*base::ReadFile(queue_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(c->Drain(), 0) << "still down";
  EXPECT_EQ(down->Log().find("[bind]"), std::string::npos);

  auto up = StartMock();
  auto back = Make(up->URL());
  EXPECT_EQ(back->PendingCount(), 3);
  EXPECT_EQ(back->Drain(), 3);
  EXPECT_EQ(*base::ReadFile(queue_), "") << "an empty file is left";
  auto list = List(*up);
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(list[i].dump(), nlohmann::ordered_json::parse(lines[i])["bind"].dump()) << "the stored body, in order";
  }
}

// One serial goes through bind, repeat, release, rebind and void. Each step depends on the state
// the one before left in the mock, so the order matters.
TEST_F(ClientMockTest, LookupReleaseAndVoid) {
  auto m = StartMock();
  auto c = Make(m->URL());
  auto ctx = base::Context::Background();
  EXPECT_TRUE(c->Lookup(ctx, "1234567B").error().Is(ErrNotInRegistry));
  EXPECT_TRUE(c->Lookup(ctx, "TEST000W").error().Is(ErrNotBound)) << "in the pool, not bound";

  // This is 14:00:00.020 UTC with an offset of 3600 seconds, so it is printed below as
  // 15:00:00.02+01:00, with the trailing zero dropped.
  base::Time paired = base::Time{sys_days(year(2025) / 3 / 4) + hours(14) + milliseconds(20), 3600};
  EXPECT_EQ(c->Submit("st", "TEST000W", "RX1", "N1", "S", "en", paired).outcome, Outcome::Posted);
  EXPECT_EQ(c->Submit("st", "TEST000W", "RX1", "N1", "S", "en", paired).outcome, Outcome::AlreadyBound);
  auto b = c->Lookup(ctx, "test000w");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->serial, "TEST000W");
  EXPECT_EQ(b->rx_number, "RX1");
  EXPECT_EQ(base::FormatRFC3339Nano(b->paired_at), "2025-03-04T15:00:00.02+01:00");

  EXPECT_EQ(c->Release("test000w", Reason::DoseChange, "st", base::Context::Background()).outcome, Outcome::Deleted);
  EXPECT_EQ(c->Release("TEST000W", Reason::DoseChange, "st", base::Context::Background()).outcome, Outcome::NotBound);
  // A release frees the serial for another fill, so this binding is taken. The void after it does
  // not: the next Submit is refused as AlreadyBound although Lookup reports nothing bound.
  EXPECT_EQ(c->Submit("st", "TEST000W", "RX2", "N1", "", "", paired).outcome, Outcome::Posted);
  EXPECT_EQ(c->Void("TEST000W", Reason::DamagedLabel, "st", base::Context::Background()).outcome, Outcome::Deleted);
  EXPECT_EQ(c->Submit("st", "TEST000W", "RX3", "N1", "", "", paired).outcome, Outcome::AlreadyBound);
  EXPECT_TRUE(c->Lookup(ctx, "TEST000W").error().Is(ErrNotBound));
  EXPECT_NE(m->Log().find("[void] serial=TEST000W reason=damaged_label station=st agent=0.10.1 -> deactivated"),
            std::string::npos);
  // Refusals such as AlreadyBound and NotBound are final answers, so none of the steps above left
  // a line to replay.
  EXPECT_FALSE(fs::exists(queue_));
}

// A journal line of the worker: "done <index> <serial> <outcome> <saved>".
struct Done {
  long index;
  std::string serial;
  int outcome;
  int saved;
};

// Checks the promise behind Saved(): a binding the worker journalled as saved must reach the
// service even though the worker is killed. All rounds share one mock, one queue and one journal,
// so damage from an early round would still show at the end.
TEST_F(ClientMockTest, KilledAtRandomMomentsLosesNoBinding) {
  auto m = StartMock();
  std::string journal = (dir_ / "journal.txt").string();
  // The fixed seed repeats the same delays in each run; where in its work a worker is hit still
  // depends on scheduling.
  std::mt19937 rng(12345);
  constexpr int kRounds = 200;
  int torn = 0;
  // Each worker is started one round ahead and waits on its pipe, so its
  // start-up cost is not part of a round.
  struct Worker {
    pid_t pid = -1;
    int go = -1;  // write end of its standard input
  };
  auto spawn = [&](int round) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Each round gets its own block of 1000 indexes: round 7 starts at 7000. The index also makes
    // up the rx number checked at the end.
    std::string first = std::to_string(round * 1000);
    std::string seed = std::to_string(round);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      ::execl(PELLION_CRASH_WORKER_PATH, PELLION_CRASH_WORKER_PATH, m->URL().c_str(), queue_.c_str(), journal.c_str(),
              first.c_str(), seed.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    return Worker{pid, fds[1]};
  };
  // A journal that does not exist yet counts as 0 bytes, so the wait below also works for the
  // first worker.
  auto size = [&] {
    std::error_code ec;
    auto n = fs::file_size(journal, ec);
    return ec ? 0 : n;
  };
  Worker next = spawn(0);
  for (int round = 0; round < kRounds; ++round) {
    Worker cur = next;
    if (round + 1 < kRounds) next = spawn(round + 1);
    // Measured before the worker is let go, so any growth afterwards is its doing; the worker
    // started ahead is still waiting on its pipe.
    auto before = size();
    ASSERT_EQ(::write(cur.go, "g", 1), 1);
    // Once the worker is at work (its journal grows), kill it at a random
    // moment of the next few submissions and drains.
    for (int i = 0; i < 10000 && size() == before; ++i) std::this_thread::sleep_for(milliseconds(1));
    // A delay from 0 to 39,999 microseconds, just under 40 ms.
    std::this_thread::sleep_for(microseconds(rng() % 40000));
    ::kill(cur.pid, SIGKILL);
    int status = 0;
    ::waitpid(cur.pid, &status, 0);
    ::close(cur.go);
    // A worker that exits by itself, for instance with 127 after a failed exec, fails the test
    // here instead of passing as a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended by itself: " << status;
    // Whatever the moment, the queue is a whole file of whole lines.
    auto text = base::ReadFile(queue_);
    if (!text) continue;
    if (!text->empty() && text->back() != '\n') ++torn;
    for (const auto& line : SplitQueue(*text)) {
      if (ParseQueueLine(line).kind != QueueEntry::Kind::Bind) ++torn;
    }
  }
  EXPECT_EQ(torn, 0) << "no partial line was ever seen in the queue";

  // A fresh client sends what the killed workers left. Drain also counts lines answered 409, so it
  // must return the full pending count.
  auto c = Make(m->URL());
  int pending = c->PendingCount();
  EXPECT_EQ(c->Drain(), pending);
  EXPECT_EQ(c->PendingCount(), 0);

  std::map<std::string, std::string> bound;  // serial -> rx
  for (const auto& b : List(*m)) bound[b["serial"]] = b["rx_number"];
  std::ifstream in(journal);
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string word;
    Done d{};
    ls >> word;
    if (word != "done") continue;
    ls >> d.index >> d.serial >> d.outcome >> d.saved;
    if (ls.fail()) continue;  // cut short by the kill
    ASSERT_TRUE(d.outcome == static_cast<int>(Outcome::Posted) || d.outcome == static_cast<int>(Outcome::Queued))
        << line;
    ASSERT_EQ(d.saved, 1) << line;
    auto it = bound.find(d.serial);
    // The central check: a journalled binding has to be in the service's list, whether it was
    // posted at once or replayed from the queue.
    ASSERT_NE(it, bound.end()) << "lost: " << line;
    // The rx number is made from the index, so index 7003 must be bound to RX7003.
    EXPECT_EQ(it->second, "RX" + std::to_string(d.index));
    ++checked;
  }
  EXPECT_GT(checked, 0) << "the workers got some work done";
  std::string log = m->Log();
  EXPECT_EQ(log.find("[reject]"), std::string::npos) << "nothing malformed ever reached the service";
  // A binding sent twice reaches the service as a 409 and is dropped.
  std::size_t dupes = 0;
  // Only counted for the printed summary: a kill between an answer and the queue's rewrite can
  // cause a repeat, and how many occur varies.
  for (auto p = log.find("[dupe]"); p != std::string::npos; p = log.find("[dupe]", p + 1)) ++dupes;
  std::cout << "rounds=" << kRounds << " bindings=" << bound.size() << " confirmed=" << checked
            << " repeats absorbed by 409=" << dupes << "\n";
}

}  // namespace
}  // namespace binding
