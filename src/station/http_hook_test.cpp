// http_hook.cpp reaches into cpp-httplib's protected and private members.
// These tests fail as soon as the library is not the one it was written for,
// or no longer runs our connection loop, so a library update is checked by
// hand instead of breaking the server quietly.
#include "station/http_hook.h"

#include <gtest/gtest.h>

#include <atomic>

#include "station/http.h"
#include "station/net.h"
#include "station/test_client.h"

namespace station {
namespace {

TEST(HttpHook, WrittenForTheLibraryInUse) {
  EXPECT_EQ(std::string_view(CPPHTTPLIB_VERSION), HookedServer::kWrittenFor)
      << "cpp-httplib changed: check Adopt, TakeListener, AnswerOne and the connection hook in http_hook.cpp "
         "against its Server class, then update kWrittenFor";
}

TEST(HttpHook, RequestsRunOnTheStationsConnectionLoop) {
  HttpServer server;
  std::atomic<bool> on_our_loop{false};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    on_our_loop = Conn::Current() != nullptr;
    res.set_content("ok", "text/plain");
  });
  auto ip = ParseIP("127.0.0.1");
  ASSERT_TRUE(ip);
  auto listener = net::Listen(*ip, 0);
  ASSERT_TRUE(listener) << listener.error().message();
  int port = net::LocalPort(*listener);
  server.Serve(*listener);
  auto r = testing::Do(port, "GET", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(on_our_loop);
  // Taking the listener away ends the accept loop.
  server.Drain();
  EXPECT_TRUE(server.WaitFor(std::chrono::seconds(10)));
  server.Abort();
}

}  // namespace
}  // namespace station
