/*
 * On Windows SO_REUSEADDR would let another socket share the port, so SO_EXCLUSIVEADDRUSE claims
 * it.
 */
#include <winsock2.h>

#include "listen.h"

namespace mock {

void ExclusiveListen(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

}  // namespace mock
