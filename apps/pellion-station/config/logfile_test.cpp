/*
 * Exercises opening, rotating and closing the log file with real files on disk. The fixture gives
 * each test an empty temporary folder and closes the log before deleting it. The tests share the
 * process-wide logger: openLogFile installs a file there, the base::Log calls write to it, and
 * closeLogFile runs before a file is read back or measured. noMirror is true throughout, so lines
 * go to the file alone while one is open.
 */
#include "config/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "binding/client.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellion-logfile-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run may have left, since an old log or ".1" would upset the size
    // checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Closing comes first because Windows as a rule refuses to delete an open file, and a failed
    // ASSERT can end a test with its log still open.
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

// Tries both sides of the limit: a log of 5242879 bytes stays in place, one of 5242880 moves to
// ".1" and leaves an empty log.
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
  Fill(log, kLogRotateBytes - 10);
  ASSERT_TRUE(openLogFile(log, true));
  // The log grows from 5242870 to 5242881 bytes and moves only after the line is written; rotating
  // first would leave 5242870 in ".1".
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
  // A plain file stands where a folder is needed, so "file/sub" cannot be made.
  Fill(Path("file"), 1);
  auto r = openLogFile(Path("file") + "/sub/x.log", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("creating "), std::string::npos);
}

// The user's folder is where Windows keeps the profile (%AppData%), or
// $XDG_CONFIG_HOME: one with a name outside the ANSI code page must still
// hold the log and the queue under that very name.
TEST_F(LogFileTest, UserFolderWithANameOutsideASCII) {
  const std::string profile = base::PathToUTF8(dir_) + "/Zoë";
  std::optional<std::string> saved[2];
  const char* vars[2] = {"AppData", "XDG_CONFIG_HOME"};
  for (int i = 0; i < 2; ++i) {
    saved[i] = base::Getenv(vars[i]);
    ASSERT_TRUE(base::Setenv(vars[i], profile));
  }
  auto log = openLogFile("", true);
  auto queue = binding::DefaultQueueFile();
  base::LogTagged("start", "hello");
  closeLogFile();
  // Restored before the assertions, because a failed ASSERT returns at once and would leave later
  // tests with this profile.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(base::Setenv(vars[i], saved[i].value_or("")));

  ASSERT_TRUE(log) << log.error().message();
  const fs::path folder = base::PathFromUTF8(profile) / "pellion-agent";
  // Compared as paths, since on Windows the separators in the two texts may differ.
  EXPECT_EQ(base::PathFromUTF8(*log), folder / "pellion-agent.log");
  auto text = base::ReadFile(*log);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("[start] hello"), std::string::npos);
  // The folder on disk carries the name as given, not its bytes read in
  // another code page.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(base::PathToUTF8(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"Zoë"});
  ASSERT_TRUE(queue);
  EXPECT_EQ(base::PathFromUTF8(*queue), folder / "queue.jsonl");
}

}  // namespace
}  // namespace agent
