// The one place that reaches inside cpp-httplib. Its server offers no public
// way to serve on a socket bound elsewhere, to run an accepted connection's
// request loop in our own code (whose reads and writes a shutdown can end at
// any moment), or to stop listening without waiting; this class does those
// three things through the library's protected and private members and
// nothing else does. http_hook_test.cpp fails when the library changes.
#pragma once

#include <httplib.h>

namespace station {

class HookedServer : public httplib::Server {
 public:
  // The version of cpp-httplib this class was written against.
  static constexpr std::string_view kWrittenFor = "0.11.4";

  // Makes a listening socket bound by the caller the one that the public
  // listen_after_bind accepts connections on.
  void Adopt(::socket_t listener);
  // Takes the listening socket away, so listen_after_bind returns once the
  // caller has closed it; INVALID_SOCKET when it was taken already.
  ::socket_t TakeListener();

 protected:
  // One accepted connection, on a task of the task queue. The derived class
  // reads its requests with AnswerOne and closes the socket.
  virtual bool ServeConnection(::socket_t sock) = 0;
  // Reads one request from strm, routes it and writes the reply. closed is
  // set when the request asked to end the connection.
  bool AnswerOne(httplib::Stream& strm, bool last, bool& closed);

 private:
  bool process_and_close_socket(::socket_t sock) final;
};

}  // namespace station
