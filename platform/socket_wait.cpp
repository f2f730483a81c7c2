#include "platform/socket_wait.h"

#include <errno.h>
#include <poll.h>

#include <chrono>

namespace platform {

SocketWait WaitForSocket(int fd, bool for_write, int timeout_ms) {
  if (fd < 0) return SocketWait::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return SocketWait::kReady;
    if (n == 0) return SocketWait::kTimedOut;
    if (errno != EINTR) return SocketWait::kFailed;
  }
}

}  // namespace platform
