// The mock's HTTP side: the routes of the cloud API over the store, served
// by cpp-httplib with one thread per connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "store.h"

namespace httplib {
class Server;
}

namespace mock {

// The claim pool from the -serials value: entries split on ",", normalised,
// empty ones skipped, invalid ones logged and skipped; repeats stay.
std::vector<std::string> BuildPool(const std::string& serials);

// A test's say over each API request before the mock serves it: 0 serves
// it as usual, any other status is the answer instead (500, say, for a
// cloud in trouble). It may also take its time, as a slow cloud does.
// serial is the request's serial parameter, normalised, or empty.
using Gate = std::function<int(const std::string& method, const std::string& path, const std::string& serial)>;

class Server {
 public:
  Server(bool fail, std::vector<std::string> pool);
  // Tests: the gate every API request passes (set before Serve), and what
  // the mock remembers.
  Server(Gate gate, std::vector<std::string> pool);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket: "host:port", "[v6]:port" or ":port" (every
  // interface).
  base::Status Listen(const std::string& addr);
  // Serves until Stop; returns once every connection has ended.
  void Serve();
  // Ends Serve (from any thread, also before Serve runs).
  void Stop();

  Store& Bindings() { return store_; }

 private:
  void Routes();

  bool fail_;
  Gate gate_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  Store store_;
  ClaimPool pool_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace mock
