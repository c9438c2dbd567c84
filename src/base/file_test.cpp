/*
 * Exercises the file layer against a real temporary folder: line appends, whole-file rewrites,
 * advisory locks, change stamps, leftover cleanup, owner-only creation and renames. Most checks
 * follow one path: prepare raw content, call the function, then read the file back and compare it
 * byte for byte, so a stray or missing line break shows. Disk failures are simulated by a callback
 * that answers for the write calls, and lock waits are shortened by a bound that lives for a
 * scope. Both must be in place before the call they act on.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder path of its own, built from the random seed and the test name. The
// folder itself is not created here: tests that append let the append create it, and tests that
// begin with a raw write or a rewrite call MakeDirs first.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellion-file-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // The seed can repeat between runs, so a run that died before TearDown may have left a folder
    // of this very name.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(FileTest, AppendCreatesFolderAndAddsLines) {
  std::string p = Path("sub/queue.jsonl");
  ASSERT_TRUE(AppendLineSync(p, "{\"a\":1}"));
  ASSERT_TRUE(AppendLineSync(p, "{\"a\":2}"));
  EXPECT_EQ(*ReadFile(p), "{\"a\":1}\n{\"a\":2}\n");
}

// Writes content as it is, as a crash part way through an append leaves it.
void WriteRaw(const std::string& path, std::string_view content) {
  // Binary mode keeps a line break one byte on Windows too, and truncating lets a loop reuse one
  // path without content from the previous case showing through.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// An append looks at the last byte of the file, not at whether the last line parses. The file "{"
// becomes "{", a line break, then the new line: the torn piece stays as a line of its own, and the
// new record remains readable.
TEST_F(FileTest, AppendAfterATornLineStartsANewLine) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "{\"a\":2}\n"},
      {"{\"a\":1}\n", "{\"a\":1}\n{\"a\":2}\n"},
      {"{\"a\":1}\n{\"serial\":\"BKC0003C\",\"s", "{\"a\":1}\n{\"serial\":\"BKC0003C\",\"s\n{\"a\":2}\n"},
      {"{", "{\n{\"a\":2}\n"},
  };
  ASSERT_TRUE(MakeDirs(dir_.string()));
  for (const auto& c : cases) {
    std::string p = Path("torn.jsonl");
    WriteRaw(p, c.before);
    ASSERT_TRUE(AppendLineSync(p, "{\"a\":2}"));
    EXPECT_EQ(*ReadFile(p), c.after) << "before: " << c.before;
  }
}

// A failed append, whatever byte of the line the disk gave out at, leaves
// the file exactly as it was; the next append then adds a whole line.
TEST_F(FileTest, FailedAppendAtEveryByteLeavesNoTornLine) {
  using K = WriteFault::Kind;
  struct Case {
    const char* name;
    K then;      // the fault of the call after the short one
    bool fails;  // whether the append fails
  } cases[] = {
      {"short write, then a full disk", K::NoSpace, true},
      {"short write, then a failing device", K::IO, true},
      {"short write, then the rest", K::Short, false},
  };
  const std::string line = R"({"serial":"BKC0003C"})";
  ASSERT_TRUE(MakeDirs(dir_.string()));
  // The three starting states are a whole last line, a torn last line and an empty file. The line
  // is 21 bytes, so the append writes 22 bytes with its line break, or 23 when it must first end
  // the torn line.
  for (const char* before : {"{\"serial\":\"BKC0001A\"}\n", "{\"serial\":\"BKC0001A\"}\n{\"seri", ""}) {
    std::string expect_kept = before;
    std::string whole = expect_kept;
    if (!whole.empty() && whole.back() != '\n') whole += '\n';
    whole += line + "\n";
    for (const auto& c : cases) {
      // The bytes the append writes: the line, its line break, and a line
      // break in front when the file ends in a torn line.
      std::size_t total = whole.size() - expect_kept.size();
      // A write call that takes no byte at all counts as failed, so the short
      // write that the rest follows takes at least one.
      for (std::size_t at = c.fails ? 0 : 1; at < total; ++at) {
        std::string p = Path("ledger.jsonl");
        WriteRaw(p, before);
        int calls = 0;
        Status st;
        {
          // The callback is asked once for each write call, and calls counts them. It goes out of
          // scope before the retry below; with at 0 only one call has been counted by then, so a
          // retry still under it would meet the second fault.
          ScopedWriteFaults faults([&](std::size_t) -> std::optional<WriteFault> {
            int call = calls++;
            // At byte 0 a failing case puts its fault on the first call, since there is nothing to
            // write short. For any later byte the first call takes exactly that many bytes and the
            // second one fails. In the Short case the second call goes through and has to finish
            // the line from where the first stopped.
            if (call == 0) return at == 0 && c.then != K::Short ? WriteFault{c.then, 0} : WriteFault{K::Short, at};
            if (call == 1 && c.then != K::Short) return WriteFault{c.then, 0};
            return std::nullopt;
          });
          st = AppendLineSync(p, line);
        }
        std::string what = fmt::format("{}, at byte {} of {}, before {:?}", c.name, at, total, before);
        EXPECT_EQ(st.has_value(), !c.fails) << what;
        if (!c.fails) {
          EXPECT_EQ(*ReadFile(p), whole) << what;
          continue;
        }
        EXPECT_TRUE(st.error().message().starts_with("write ")) << what << ": " << st.error().message();
        // The torn start must come back torn: the line break put in front of the new line is part
        // of the failed append and is cut off with it.
        EXPECT_EQ(*ReadFile(p), expect_kept) << what;
        ASSERT_TRUE(AppendLineSync(p, line)) << what;
        EXPECT_EQ(*ReadFile(p), whole) << what;
      }
    }
  }
}

// Writers that each read the file and append the next number under the
// lock, the way two stations claim from one ledger: no number twice.
TEST_F(FileTest, LockedFileKeepsReadAndAppendTogether) {
  // The file ends as 1 to 100 in order only if no writer gets in between another's read and
  // append. A lost lock would show as a repeated number.
  std::string p = Path("counter.jsonl");
  constexpr int kWriters = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The lock lives as long as f, to the end of this loop pass, so it spans both the read and
        // the append.
        auto f = LockedLineFile::Open(p);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        auto text = f->ReadFrom(0);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        // The number on the last line; 0 before the first.
        std::size_t last = 0;
        if (!text->empty()) {
          // The search starts at the character before the final line break, so it finds the break
          // that ends the line before. For "9\n10\n" it starts at index 3 and finds index 1, and
          // stoul reads "10" from index 2. With a single line there is no such break and the
          // number starts at 0.
          std::size_t nl = text->rfind('\n', text->size() - 2);
          last = std::stoul(text->substr(nl == std::string::npos ? 0 : nl + 1));
        }
        ASSERT_TRUE(f->AppendLine(std::to_string(last + 1)));
      }
    });
  }
  for (auto& t : writers) t.join();
  std::string expect;
  for (int i = 1; i <= kWriters * kEach; ++i) expect += std::to_string(i) + "\n";
  EXPECT_EQ(*ReadFile(p), expect);

  auto ro = LockedLineFile::OpenExisting(p);
  ASSERT_TRUE(ro.has_value());
  // The last four bytes are "100" and its line break. An offset past the end, as in the next
  // check, gives empty text and not an error.
  EXPECT_EQ(*ro->ReadFrom(expect.size() - 4), expect.substr(expect.size() - 4));
  EXPECT_EQ(*ro->ReadFrom(expect.size() + 10), "");
  EXPECT_FALSE(ro->AppendLine("x").has_value()) << "opened for reading only";
  // ro is still open here, so this open succeeds only if the lock for reading is shared.
  auto reader = LockedLineFile::OpenExisting(p);
  ASSERT_TRUE(reader.has_value()) << "readers share the lock";
  EXPECT_EQ(*reader->ReadFrom(0), expect);
  auto missing = LockedLineFile::OpenExisting(Path("none.jsonl"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(fs::exists(Path("none.jsonl"))) << "nothing is created";
}

TEST_F(FileTest, AtomicRewriteReplacesWholeAndLeavesNoTemporary) {
  std::string p = Path("settings.json");
  ASSERT_TRUE(MakeDirs(dir_.string()));
  // The first content is the longer one, so a rewrite that wrote over the old bytes without
  // cutting the file would leave a tail behind "new".
  ASSERT_TRUE(WriteFileAtomic(p, "old content that is longer"));
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(*ReadFile(p), "new");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The callback holds a pointer to this object, so the destructor has to unhook it before the
    // text and the mutex are gone. The mutex lets lines arrive from another thread while Text
    // copies.
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~CapturedLog() { SetLogOutput(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Both locks are taken within one process, so the exclusion has to hold between two separate opens
// of the lock file, not just between programs.
TEST_F(FileTest, LockFileExcludesAsItsModeSays) {
  using M = FileLock::Mode;
  struct Case {
    M held;
    M wanted;
    bool waits;
  } cases[] = {
      {M::Shared, M::Shared, false},
      {M::Shared, M::Exclusive, true},
      {M::Exclusive, M::Shared, true},
      {M::Exclusive, M::Exclusive, true},
  };
  std::string p = Path("sub/queue.jsonl.lock");
  // Keeps the cases that must give up short, and fixes the "100ms" that the log message is checked
  // for below.
  ScopedLockWaitBound bound(std::chrono::milliseconds(100));
  for (const auto& c : cases) {
    auto held = FileLock::Acquire(p, c.held);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    CapturedLog log;
    auto wanted = FileLock::Acquire(p, c.wanted);
    std::string what = fmt::format("held {}, wanted {}", int(c.held), int(c.wanted));
    EXPECT_EQ(wanted.has_value(), !c.waits) << what;
    // TryAcquire is refused even in the case where two shared locks coexist, because it asks for
    // an exclusive one.
    auto attempt = FileLock::TryAcquire(p);
    ASSERT_FALSE(attempt.has_value()) << what;
    EXPECT_TRUE(attempt.error().Is(ErrLockBusy)) << what;
    if (!c.waits) continue;
    EXPECT_TRUE(wanted.error().Is(ErrLockBusy)) << what;
    // Giving up is said, naming the file (how often the wait is said before
    // depends on how the machine schedules this thread).
    std::string text = log.Text();
    EXPECT_NE(text.find(p + ": another program has held its lock for 100ms; gave up waiting"), std::string::npos)
        << text;
  }
  auto free = FileLock::TryAcquire(p);
  ASSERT_TRUE(free.has_value()) << "a lock is let go with its holder";
}

TEST_F(FileTest, LockFileIsWaitedForUntilItsHolderLetsGo) {
  std::string p = Path("queue.jsonl.lock");
  auto first = FileLock::Acquire(p, FileLock::Mode::Exclusive);
  ASSERT_TRUE(first.has_value());
  // Held in an optional so that the lock can be let go at a chosen point, before the end of the
  // test.
  std::optional<FileLock> held(std::move(*first));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = FileLock::Acquire(p, FileLock::Mode::Exclusive);
    EXPECT_TRUE(lock.has_value());
    got = lock.has_value();
  });
  // This holds whether or not the waiter has started yet, as the lock is still held. The reset
  // must come before the join, or the waiter could not get the lock while this thread waits for
  // it.
  EXPECT_FALSE(got.load());
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

// What the stamp of a file sees: appends, a rewrite to content of the same
// size, and nothing at all.
TEST_F(FileTest, StampTellsEveryChangeOfAFile) {
  std::string p = Path("queue.jsonl");
  ASSERT_TRUE(StampFile(p).error().Is(ErrNotExist));
  ASSERT_TRUE(AppendLineSync(p, "{\"a\":1}"));
  auto first = StampFile(p);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*StampFile(p), *first) << "untouched";
  // Seven characters and the line break.
  EXPECT_EQ(first->size, 8u);

  ASSERT_TRUE(AppendLineSync(p, "{\"a\":2}"));
  auto appended = *StampFile(p);
  EXPECT_NE(appended, *first);
  // Two lines of 8 bytes, 16 in all, just as after the second append. The size cannot tell the two
  // apart, so another field of the stamp has to.
  ASSERT_TRUE(WriteFileAtomic(p, "{\"a\":3}\n{\"a\":4}\n"));
  auto rewritten = *StampFile(p);
  EXPECT_EQ(rewritten.size, appended.size);
  EXPECT_NE(rewritten, appended) << "same size, another file";
}

TEST_F(FileTest, LeftoversOfRewritesAreRemovedAndNothingElse) {
  ASSERT_TRUE(MakeDirs(dir_.string()));
  const char* leftovers[] = {"queue.jsonl.tmp-a1B2c3", "queue.jsonl.tmp-4242-98765"};
  // Near misses: a lock file, another suffix, another file's temporary, ".tmp" without the dash,
  // and a name that contains the wanted one but does not start with it.
  const char* kept[] = {"queue.jsonl",     "queue.jsonl.lock",  "queue.jsonl.replay", "other.jsonl.tmp-a1B2c3",
                        "queue.jsonl.tmp", "xqueue.jsonl.tmp-1"};
  for (const char* name : leftovers) WriteRaw(Path(name), "{\"op\":\"bind\"");
  for (const char* name : kept) WriteRaw(Path(name), "x\n");
  auto removed = RemoveRewriteLeftovers(Path("queue.jsonl"));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Compared as sets, because the order in which a folder lists its entries is not fixed.
  std::set<std::string> got(removed->begin(), removed->end()), want;
  for (const char* name : leftovers) want.insert(Path(name));
  EXPECT_EQ(got, want);
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(Path(name))) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(Path(name))) << name;

  auto none = RemoveRewriteLeftovers(Path("missing/queue.jsonl"));
  ASSERT_TRUE(none.has_value()) << "a missing folder holds no leftovers";
  EXPECT_TRUE(none->empty());
}

TEST_F(FileTest, MissingFileHasItsKind) {
  auto r = ReadFile(Path("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

TEST_F(FileTest, AtomicRewriteIntoMissingFolderFails) { EXPECT_FALSE(WriteFileAtomic(Path("missing/x.json"), "x")); }

TEST_F(FileTest, NewFileIsOwnerOnlyAndNeverReplacesOne) {
  ASSERT_TRUE(MakeDirs(dir_.string()));
  std::string p = Path("settings.json.new");
  ASSERT_TRUE(WriteNewFileSync(p, "first"));
  EXPECT_EQ(*ReadFile(p), "first");
#ifndef _WIN32
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto again = WriteNewFileSync(p, "second");
  ASSERT_FALSE(again.has_value());
  // ErrNotCreated tells a caller that the call made no file, so whatever is at the path is not its
  // own to remove.
  EXPECT_TRUE(again.error().Is(ErrNotCreated));
  EXPECT_EQ(*ReadFile(p), "first");

  // Unlike an append, creating a new file does not make the missing folder.
  auto nowhere = WriteNewFileSync(Path("missing/settings.json"), "x");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(nowhere.error().Is(ErrNotCreated));
}

TEST_F(FileTest, RenameReplacesTheTarget) {
  ASSERT_TRUE(MakeDirs(dir_.string()));
  ASSERT_TRUE(WriteNewFileSync(Path("a"), "new"));
  ASSERT_TRUE(WriteNewFileSync(Path("b"), "old"));
  ASSERT_TRUE(RenameFile(Path("a"), Path("b")));
  EXPECT_EQ(*ReadFile(Path("b")), "new");
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_TRUE(SyncFolder(dir_.string()));
  // The first rename used up "a", so this one has no source and must report a failure.
  EXPECT_FALSE(RenameFile(Path("a"), Path("c")).has_value());
}

}  // namespace
}  // namespace base
