/*
 * SO_REUSEADDR lets a restart bind past lingering closed connections; without SO_REUSEPORT, Linux
 * refuses a second listener.
 */
#include <sys/socket.h>

#include "listen.h"

namespace mock {

void ExclusiveListen(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace mock
