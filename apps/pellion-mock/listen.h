// Options of the mock's listening socket.
#pragma once

#include <httplib.h>

namespace mock {

// The port is this process's alone: a second mock on the same port fails to
// listen instead of sharing the port (the server library's default allows
// sharing on Linux).
void ExclusiveListen(socket_t sock);

}  // namespace mock
