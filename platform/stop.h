// A request to stop, made by the host's signal handler and seen by every
// wait on the network, so that SIGTERM ends a poll within a second however
// slow the server is. One flag for the whole process: the host, the driver
// and the components share this library.
//
//   RequestStop();          // async-signal-safe: only stores to an atomic
//   StopRequested();        // true from then on
#pragma once

namespace platform {

// Safe to call from a signal handler.
void RequestStop();
bool StopRequested();
// For tests that stop and then go on in the same process.
void ClearStopRequest();

// How long a wait sleeps at most before it looks at the flag again.
constexpr int kStopCheckMs = 200;

}  // namespace platform
