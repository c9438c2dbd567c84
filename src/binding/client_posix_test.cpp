// The queue on a real full disk: a small tmpfs of its own (needs the right to
// mount, so it is skipped where that is not given).
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "binding/client.h"
#include "binding/queue.h"
#include "binding/recorder_test_util.h"

namespace binding {
namespace {

namespace fs = std::filesystem;

class QueueFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("pellion-queue-full-" + std::to_string(rd()));
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
      int err = errno;
      fs::remove(dir_);
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(err) << ")";
    }
    mounted_ = true;
    queue_ = (dir_ / "queue.jsonl").string();
    base::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetLogOutput(nullptr);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Fills what room the disk has left.
  void Fill() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    std::string page(4096, 'x');
    for (int i = 0; i < 16 && filler; ++i) filler.write(page.data(), static_cast<std::streamsize>(page.size()));
  }
  int Said(const std::string& text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  fs::path dir_;
  bool mounted_ = false;
  std::string queue_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  testing::Recorder rec_;
};

// A pass sends a line the cloud had already (409) and stops at the next; the
// full disk then keeps the rewrite from taking the sent line out. The failure
// is said once, however many passes meet it; the refused line is not said
// to be removed while it is still in the file, and is said so once it goes.
TEST_F(QueueFullDiskTest, AFailedRewriteIsSaidOnceAndNoLineIsSaidGoneThatStayed) {
  std::string a = EncodeBindLine(R"({"serial":"A","rx_number":"RX1"})");
  std::string b = EncodeBindLine(R"({"serial":"B"})");
  ASSERT_TRUE(base::WriteFileAtomic(queue_, a + "\n" + b + "\n"));
  auto c = NewClient(rec_.URL(), "", "0.10.1", queue_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->PendingCount(), 2);  // the lock files exist from here on
  Fill();
  const std::string dupe = "[dupe] server rejected queued serial=A";
  for (int pass = 0; pass < 3; ++pass) {
    // The 409, the lookup that follows it, and B not taken.
    rec_.Script({{409, ""}, {503, ""}, {503, ""}});
    EXPECT_EQ((*c)->Drain(), 0) << "pass " << pass;
    EXPECT_EQ(*base::ReadFile(queue_), a + "\n" + b + "\n") << "pass " << pass;
    EXPECT_EQ(Said(dupe), 0) << "pass " << pass;
  }
  EXPECT_EQ(Said("could not take the 1 sent line(s) out of " + queue_ + ": "), 1);
  EXPECT_EQ(Said(std::strerror(ENOSPC)), 1);

  fs::remove(dir_ / "filler");
  rec_.Script({{409, ""}, {503, ""}, {201, ""}});
  EXPECT_EQ((*c)->Drain(), 2);
  EXPECT_EQ(*base::ReadFile(queue_), "");
  EXPECT_EQ(Said(dupe), 1);
  EXPECT_EQ(Said(queue_ + " is rewritten again"), 1);
  int tmp = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    tmp += e.path().filename().string().starts_with("queue.jsonl.tmp-");
  EXPECT_EQ(tmp, 0) << "a failed rewrite takes its temporary file away";
}

}  // namespace
}  // namespace binding
