#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>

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
