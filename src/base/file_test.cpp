#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellion-file-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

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
          ScopedWriteFaults faults([&](std::size_t) -> std::optional<WriteFault> {
            int call = calls++;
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
  std::string p = Path("counter.jsonl");
  constexpr int kWriters = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto f = LockedLineFile::Open(p);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        auto text = f->ReadFrom(0);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        // The number on the last line; 0 before the first.
        std::size_t last = 0;
        if (!text->empty()) {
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
  EXPECT_EQ(*ro->ReadFrom(expect.size() - 4), expect.substr(expect.size() - 4));
  EXPECT_EQ(*ro->ReadFrom(expect.size() + 10), "");
  EXPECT_FALSE(ro->AppendLine("x").has_value()) << "opened for reading only";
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
  EXPECT_TRUE(again.error().Is(ErrNotCreated));
  EXPECT_EQ(*ReadFile(p), "first");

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
  EXPECT_FALSE(RenameFile(Path("a"), Path("c")).has_value());
}

}  // namespace
}  // namespace base
