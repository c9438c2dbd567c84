// The mock's HTTP side: the routes of the cloud API over the store, served
// by cpp-httplib with one thread per connection.
#pragma once

#include <atomic>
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

class Server {
 public:
  Server(bool fail, std::vector<std::string> pool);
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

 private:
  void Routes();

  bool fail_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  Store store_;
  ClaimPool pool_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace mock
