// Messages to the service manager over the datagram socket named by
// NOTIFY_SOCKET.
#pragma once

#include <string_view>

namespace vantreld {

// Sends one message ("READY=1", "STOPPING=1"). Does nothing when
// NOTIFY_SOCKET is unset or empty; failures are logged, never returned.
void sdNotify(std::string_view message);

}  // namespace vantreld
