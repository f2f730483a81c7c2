// The lowest layer of the IMAP wire: bytes to and from a server, each wait
// bounded by a deadline on the steady clock and ended early by a stop
// request (platform/stop.h). The reply reader (imap_reply.h) works over this
// interface only, so tests and the fuzz target feed it from a fake.
//
// The real connection is libcurl's: libcurl connects, starts TLS and logs in
// (a password, or a bearer token by XOAUTH2 or OAUTHBEARER) with
// CURLOPT_CONNECT_ONLY, and the bytes after the login go over its socket
// with curl_easy_send and curl_easy_recv.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "components/mailbox/auth/credentials.h"

namespace mailbox {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// How a send or a receive ended.
enum class WireIo {
  kOk,
  kClosed,    // the server closed the connection, or it broke
  kTimedOut,  // the deadline passed first
  kStopped,   // a stop was requested
};

class ImapConnection {
 public:
  virtual ~ImapConnection() = default;

  // Sends all of `bytes`, waiting for room at most until `deadline`.
  virtual WireIo Send(std::string_view bytes, Deadline deadline) = 0;

  // Receives at least one byte and at most `capacity` into `buffer`,
  // waiting at most until `deadline`; *got is the count (0 unless kOk).
  virtual WireIo Receive(char* buffer, size_t capacity, size_t* got, Deadline deadline) = 0;

  // True once a send or receive found the connection closed or broken;
  // nothing will come over it any more.
  virtual bool closed() const = 0;
};

// How a login went.
enum class LoginOutcome {
  kOk,
  kDenied,   // the server refused the login
  kFailed,   // unreachable, no TLS, a certificate that does not verify, the deadline
  kStopped,  // a stop was requested
};

// Connects to `server` (imaps://host:port/ or imap://host:port/, with
// STARTTLS required), verifies its certificate against `ca_file` (empty: the
// system's) and logs in as `login` says, all before `deadline`. The open
// connection into *connection on kOk; *why otherwise (libcurl's reason,
// never a secret). No copy of the secret stays in libcurl's handle.
LoginOutcome ConnectImap(const std::string& server, const std::string& ca_file, const Login& login,
                         Deadline deadline, std::unique_ptr<ImapConnection>* connection,
                         std::string* why);

}  // namespace mailbox
