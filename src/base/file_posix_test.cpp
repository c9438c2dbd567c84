// Appends on a real full disk: a small tmpfs of its own (needs the right to
// mount, so it is skipped where that is not given). A file replaced by a
// rename while an appender waits for its lock.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("pellion-full-disk-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Four pages: room for a filler of three and a little ledger.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
      int err = errno;
      fs::remove(dir_);
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(err)
                   << "); the full-disk case is covered by the write fault tests";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const char* name) { return (dir_ / name).string(); }

  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AppendsUntilFullLeaveOnlyWholeLines) {
  {
    std::ofstream filler(Path("filler"), std::ios::binary);
    filler << std::string(3 * 4096, 'x');
    ASSERT_TRUE(filler.flush());
  }
  std::string p = Path("serials-used.jsonl");
  std::string expect;
  Status st;
  int n = 0;
  for (; n < 1000; ++n) {
    std::string line = fmt::format(R"({{"serial":"BKC{:04}X","source":"block","station_id":"st-1","n":{}}})", n, n);
    st = AppendLineSync(p, line);
    if (!st) break;
    expect += line + "\n";
  }
  ASSERT_FALSE(st.has_value()) << "the disk never filled";
  EXPECT_NE(st.error().message().find(std::strerror(ENOSPC)), std::string::npos) << st.error().message();
  EXPECT_GT(n, 10) << "the ledger got some lines in first";
  EXPECT_EQ(*ReadFile(p), expect) << "the line that did not fit left nothing behind";
  // Another try on the full disk fails the same way.
  EXPECT_FALSE(AppendLineSync(p, "{\"serial\":\"again\"}").has_value());
  EXPECT_EQ(*ReadFile(p), expect);

  // With room again the next line is whole and on a line of its own.
  fs::remove(Path("filler"));
  ASSERT_TRUE(AppendLineSync(p, "{\"serial\":\"after\"}"));
  EXPECT_EQ(*ReadFile(p), expect + "{\"serial\":\"after\"}\n");
}

// A holder of the lock replaces the file by a rename (as a rewrite does) while
// another appender has it open and waits for its lock: that appender must
// not write into the file that is no longer at the path.
TEST(LockedLineFileTest, AnAppendWaitingWhileTheFileIsReplacedGoesToTheNewFile) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("pellion-replaced-" + std::to_string(rd()));
  std::string p = (dir / "queue.jsonl").string();
  ASSERT_TRUE(AppendLineSync(p, "old"));
  for (int round = 0; round < 20; ++round) {
    auto holder = LockedLineFile::Open(p);
    ASSERT_TRUE(holder.has_value());
    std::thread appender([&] { EXPECT_TRUE(AppendLineSync(p, "appended")); });
    // The appender opens the file at once and then waits for the lock; give
    // it the moment to get there (should it come later, it finds the new
    // file anyway and the round proves less, not something false).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(WriteFileAtomic(p, "new\n"));
    holder = LockedLineFile::Open((dir / "other").string());  // lets the replaced file go
    appender.join();
    EXPECT_EQ(*ReadFile(p), "new\nappended\n") << "round " << round;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace base
