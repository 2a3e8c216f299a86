// A TCP socket listening on 127.0.0.1 on a port that the system chose, for test servers
// that speak raw bytes (stalls, resets, half answers) rather than through LocalServer.
#pragma once

#include <optional>

namespace quarnel::testing {

struct LoopbackListener {
  int fd = -1;  // close-on-exec; the caller closes it
  int port = 0;
};

// Errors: nullopt when the socket cannot be made, bound or listened on (nothing is left
// open then).
[[nodiscard]] std::optional<LoopbackListener> listenOnLoopback(int backlog);

}  // namespace quarnel::testing
