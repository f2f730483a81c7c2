#include "platform/socket_wait.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "platform/stop.h"

namespace platform {

SocketWait WaitForSocket(int fd, bool for_write, int timeout_ms) {
  if (fd < 0) return SocketWait::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (StopRequested()) return SocketWait::kStopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // In slices, so a stop request made while we sleep is seen soon: the
    // signal that made it may have been taken by another thread, leaving
    // this poll uninterrupted.
    const int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kStopCheckMs));
    pollfd p = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = poll(&p, 1, slice);
    if (n > 0) return SocketWait::kReady;
    if (n < 0 && errno != EINTR) return SocketWait::kFailed;
    if (n == 0 && left.count() <= 0) return SocketWait::kTimedOut;
  }
}

}  // namespace platform
