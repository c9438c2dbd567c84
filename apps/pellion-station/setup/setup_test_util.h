// A setup environment for tests: output captured, ports and answers scripted,
// files in a folder of the test's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "setup/setup.h"

namespace agent::testing {

namespace fs = std::filesystem;

// Answers given all at once; the end of the text is the end of input.
class TextReader : public scanner::Reader {
 public:
  // chunk: the most bytes one read hands over.
  explicit TextReader(std::string text, std::size_t chunk = 3) : text_(std::move(text)), chunk_(chunk) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min<std::size_t>({buf.size(), text_.size() - pos_, chunk_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Status Close() override { return {}; }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / fmt::format("setup-test-{:08x}{:08x}", rd(), rd());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Everything the subcommand printed, and a way to wait for a text to appear.
class Console {
 public:
  void Write(std::string_view s, bool err) {
    std::lock_guard lock(mu_);
    (err ? err_ : out_).append(s);
    cv_.notify_all();
  }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // True once standard output holds text count times.
  bool WaitFor(std::string_view text, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      int seen = 0;
      for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++seen;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
};

// An environment over dir: the settings file dir/pellion-agent.json, the
// user's folder dir/user, the program's folder dir/bin, the temporary folder
// dir/tmp.
struct TestEnv {
  explicit TestEnv(const TempDir& dir, PortLister lister, std::string answers = "")
      : config_file(dir / "pellion-agent.json"),
        user_dir(dir / "user"),
        program_dir(dir / "bin"),
        temp_dir(dir / "tmp") {
    fs::create_directories(program_dir);
    fs::create_directories(temp_dir);
    env.in = std::make_shared<TextReader>(std::move(answers));
    env.out = [this](std::string_view s) { console.Write(s, false); };
    env.err = [this](std::string_view s) { console.Write(s, true); };
    env.list_ports = std::move(lister);
    env.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(mu);
      opened.push_back(url);
    };
    env.configPath = [this]() -> base::Expected<std::string> { return config_file; };
    // Made when first asked for, as the program makes its own.
    env.user_dir = [this] {
      fs::create_directories(user_dir);
      return user_dir;
    };
    env.program_dir = [this] { return program_dir; };
    env.temp_dir = [this] { return temp_dir; };
    env.install_autostart = [](const std::function<void(std::string_view)>& out) {
      out("\n  (the logon start would be installed here)\n");
    };
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }

  std::string config_file, user_dir, program_dir, temp_dir;
  Console console;
  SetupEnv env;
  std::mutex mu;
  std::vector<std::string> opened;
};

}  // namespace agent::testing
