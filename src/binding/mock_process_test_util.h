// Runs the real pellion-mock as a child process on a free loopback port, for
// tests and benchmarks (Linux only). The mock's log goes to a file that the
// caller can read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace binding::testing {

// A port that was free a moment ago (the kernel's choice for port 0).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class MockProcess {
 public:
  // Starts the mock with the extra arguments; a port taken by someone else
  // in the meantime makes it exit, and another port is tried.
  static std::unique_ptr<MockProcess> Start(const std::string& binary, std::vector<std::string> args = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto p = std::unique_ptr<MockProcess>(new MockProcess());
      if (p->Launch(binary, args, FreePort())) return p;
    }
    return nullptr;
  }
  // Starts the mock on the given port (where an earlier one listened, say);
  // null when it cannot listen there.
  static std::unique_ptr<MockProcess> StartOn(const std::string& binary, int port, std::vector<std::string> args = {}) {
    auto p = std::unique_ptr<MockProcess>(new MockProcess());
    if (p->Launch(binary, args, port)) return p;
    return nullptr;
  }

  ~MockProcess() { Stop(); }
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // Everything the mock has logged so far.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Ends the mock with SIGTERM and waits; returns its exit status (-1 when
  // it was already gone).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  MockProcess() = default;

  bool Launch(const std::string& binary, const std::vector<std::string>& extra, int port) {
    port_ = port;
    std::random_device rd;
    log_ = (std::filesystem::temp_directory_path() / ("pellion-mock-" + std::to_string(rd()) + ".log")).string();
    std::vector<std::string> args{binary, "--addr", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {  // up to 5 seconds
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the port was taken
        pid_ = -1;
        return false;
      }
      if (CanConnect(port_) && Log().find("listening on") != std::string::npos) {
        // Someone else's server may hold the port while ours is failing:
        // look once more after the moment a failed listen takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return false;
        }
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Stop();
    return false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace binding::testing
