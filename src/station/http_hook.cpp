/*
 * Forwards the library's connection callback to ServeConnection, and swaps its listening socket in
 * one atomic step so that repeated takes yield it once.
 */
#include "station/http_hook.h"

namespace station {

void HookedServer::Adopt(::socket_t listener) { svr_sock_ = listener; }

::socket_t HookedServer::TakeListener() { return svr_sock_.exchange(INVALID_SOCKET); }

bool HookedServer::AnswerOne(httplib::Stream& strm, bool last, bool& closed) {
  return process_request(strm, last, closed, nullptr);
}

bool HookedServer::process_and_close_socket(::socket_t sock) { return ServeConnection(sock); }

}  // namespace station
