// pellion-station run as a child process with pipes on its three standard
// streams, for the tests that start the program the way people do (Linux).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace agent::testing {

using namespace std::chrono_literals;

// A running pellion-station with pipes on its three standard streams.
class Station {
 public:
  Station(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_s{PELLION_STATION_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::string home = (cwd / "home").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      // A station started without --quiet opens its screen in a browser:
      // with no display to open it on, none appears on the desktop of
      // whoever runs the tests.
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Station() {
    CloseInput();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Writes while reading the program's output, so neither side can stall
  // the other. A program that stopped reading ends the write.
  void Write(std::string_view s) {
    while (!s.empty()) {
      pollfd p = {in_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      ssize_t n = ::write(in_, s.data(), s.size());
      if (n < 0 && errno == EPIPE) return;
      if (n > 0) s.remove_prefix(static_cast<std::size_t>(n));
      pump(0ms);
    }
  }
  // Sends a signal, as Ctrl+C (SIGINT) or a closing console does.
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits until standard error holds a line that contains text.
  bool WaitForErr(const std::string& text, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (err_text_.find(text) != std::string::npos) return true;
      pump(100ms);
    }
    return err_text_.find(text) != std::string::npos;
  }

  // Waits until standard output holds text (a question the program asks,
  // say).
  bool WaitForOut(const std::string& text, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out_text_.find(text) != std::string::npos) return true;
      pump(100ms);
    }
    return out_text_.find(text) != std::string::npos;
  }

  // Waits for the end; the exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        pump(0ms);
        while (pump(0ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pump(50ms);
    }
    return -1;
  }

  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

  // Standard error's log lines without their time stamps.
  std::vector<std::string> LogLines() const {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\[.*)$)");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err_text_.size()) {
      std::size_t nl = err_text_.find('\n', at);
      std::string line = err_text_.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      std::smatch m;
      if (std::regex_match(line, m, stamp)) lines.push_back(m[1]);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return lines;
  }

 private:
  // Reads what is there; true when anything was read.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(wait.count()));
    bool any = false;
    char buf[65536];
    for (auto [fd, text] : {std::pair{out_, &out_text_}, std::pair{err_, &err_text_}}) {
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text->append(buf, static_cast<std::size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  // Read by Signal, which a test may call from another thread (a chip's
  // write hook, say).
  std::atomic<bool> exited_{false};
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

}  // namespace agent::testing
