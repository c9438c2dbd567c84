// An in-process HTTP server for tests that records every request it gets and
// answers with scripted statuses: an independent witness of what the client
// put on the wire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace binding::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // path and raw query
  httplib::Headers headers;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
};

class Recorder {
 public:
  Recorder() {
    // One request per connection: a kept connection would hold stop() for
    // the keep-alive time.
    server_.set_keep_alive_max_count(1);
    server_.set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Delete(".*", handle);
    server_.Put(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until
    // the accept loop starts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Recorder() {
    Release();
    server_.stop();
    thread_.join();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // Answers for the next requests, in order; afterwards the default.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  void SetDefault(Answer a) {
    std::lock_guard lock(mu_);
    default_ = std::move(a);
  }
  // Requests are held without an answer until Release.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    cv_.notify_all();
  }

  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until at least n requests have arrived (at most `limit`).
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::unique_lock lock(mu_);
      got_.push_back({req.method, req.path, req.target, req.headers, req.body});
      cv_.notify_all();
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      } else {
        a = default_;
      }
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !hang_; });
    }
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  Answer default_{200, ""};
  bool hang_ = false;
  std::vector<Recorded> got_;
};

}  // namespace binding::testing
