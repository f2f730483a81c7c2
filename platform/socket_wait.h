// Waiting on a socket that a library (libcurl) opened and drives, for the
// moments it says it would block.
#pragma once

namespace platform {

enum class SocketWait { kReady, kTimedOut, kFailed, kStopped };

// Waits until `fd` can be read (or written, with for_write) or an error or
// hang-up is pending on it, at most timeout_ms. An interrupted wait resumes
// with the time that is left; a stop request (stop.h) ends it with kStopped
// within kStopCheckMs.
SocketWait WaitForSocket(int fd, bool for_write, int timeout_ms);

}  // namespace platform
