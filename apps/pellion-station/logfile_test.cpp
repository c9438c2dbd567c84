/*
 * Runs the log file against real files in a temporary folder, checking when a log moves to its
 * ".1" generation and where lines go after a reopen or close. Tests fill a log to a chosen size,
 * open it, write through the base log calls, and close it before reading anything back. The open
 * log is process-wide state, so the fixture closes it after each test.
 */
#include "logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/log.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellion-logfile-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Also runs when a failed ASSERT leaves a test early, so no open log carries over into the
    // next one.
    closeLogFile();
    fs::remove_all(dir_);
  }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  static void Fill(const std::string& path, std::int64_t bytes) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(static_cast<std::size_t>(bytes), 'x');
  }
  fs::path dir_;
};

TEST_F(LogFileTest, RotatesAtOpenOnlyFromTheThreshold) {
  struct Case {
    std::int64_t size;
    bool rotated;
  } cases[] = {{kLogRotateBytes - 1, false}, {kLogRotateBytes, true}};
  for (const auto& c : cases) {
    std::string log = Path("a.log");
    fs::remove(log);
    fs::remove(log + ".1");
    Fill(log, c.size);
    ASSERT_TRUE(openLogFile(log, true));
    closeLogFile();
    EXPECT_EQ(fs::exists(log + ".1"), c.rotated) << c.size;
    EXPECT_EQ(fs::file_size(log), c.rotated ? 0u : static_cast<std::uintmax_t>(c.size)) << c.size;
  }
}

TEST_F(LogFileTest, LineCrossingThresholdIsLastOfOldGeneration) {
  std::string log = Path("b.log");
  Fill(log + ".1", 10);  // an older generation is replaced
  // The 11 bytes bring the file to the threshold - 10 + 11 = threshold + 1, the size expected of
  // ".1": the line stays whole and "next" starts the new file.
  Fill(log, kLogRotateBytes - 10);
  ASSERT_TRUE(openLogFile(log, true));
  base::LogPlain("0123456789");  // 11 bytes: crosses the threshold
  base::LogPlain("next");
  closeLogFile();
  EXPECT_EQ(fs::file_size(log + ".1"), static_cast<std::uintmax_t>(kLogRotateBytes + 1));
  EXPECT_EQ(*base::ReadFile(log), "next\n");
}

TEST_F(LogFileTest, CloseTwiceAndReopenElsewhere) {
  ASSERT_TRUE(openLogFile(Path("c.log"), true));
  base::LogTagged("start", "one");
  ASSERT_TRUE(openLogFile(Path("d.log"), true));  // replaces the first
  base::LogTagged("start", "two");
  closeLogFile();
  closeLogFile();
  base::LogPlain("to stderr only");
  auto c = *base::ReadFile(Path("c.log"));
  auto d = *base::ReadFile(Path("d.log"));
  EXPECT_NE(c.find("[start] one"), std::string::npos);
  EXPECT_EQ(c.find("two"), std::string::npos);
  EXPECT_NE(d.find("[start] two"), std::string::npos);
  EXPECT_EQ(d.find("stderr"), std::string::npos);
}

TEST_F(LogFileTest, FolderThatCannotBeCreatedIsAnError) {
  // A regular file stands where a parent folder is needed, so creating "file/sub" fails whatever
  // the user's permissions.
  Fill(Path("file"), 1);
  auto r = openLogFile(Path("file") + "/sub/x.log", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("creating "), std::string::npos);
}

}  // namespace
}  // namespace agent
