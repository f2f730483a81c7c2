// Layout: the deadline in milliseconds; libcurl's connection; the login.
#include "components/mailbox/net/imap_connection.h"

#include <curl/curl.h>

#include <algorithm>

#include "components/mailbox/net/curl_tls.h"
#include "platform/socket_wait.h"
#include "platform/stop.h"

namespace mailbox {
namespace {

// Milliseconds left until `deadline`, rounded up: a wait of 0 ms would
// spin, and one cut short by rounding would end before the deadline.
long long MillisecondsLeft(Deadline deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// ---- libcurl's connection ---------------------------------------------------

class CurlConnection : public ImapConnection {
 public:
  CurlConnection(CurlHandle curl, int socket) : curl_(std::move(curl)), socket_(socket) {}

  WireIo Send(std::string_view bytes, Deadline deadline) override {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // A stop request is seen only when this must wait: the LOGOUT that
      // ends a session on the way out still goes.
      if (closed_) return WireIo::kClosed;
      size_t n = 0;
      const CURLcode code =
          curl_easy_send(curl_.get(), bytes.data() + sent, bytes.size() - sent, &n);
      if (code == CURLE_AGAIN) {
        const WireIo waited = Wait(true, deadline);
        if (waited != WireIo::kOk) return waited;
        continue;
      }
      if (code != CURLE_OK) return Broke();
      sent += n;
    }
    return WireIo::kOk;
  }

  WireIo Receive(char* buffer, size_t capacity, size_t* got, Deadline deadline) override {
    *got = 0;
    for (;;) {
      if (closed_) return WireIo::kClosed;
      // Checked before every read, not only before a wait: a server that
      // sends without pause would otherwise never let a stop be seen.
      if (platform::StopRequested()) return WireIo::kStopped;
      size_t n = 0;
      const CURLcode code = curl_easy_recv(curl_.get(), buffer, capacity, &n);
      if (code == CURLE_AGAIN) {
        const WireIo waited = Wait(false, deadline);
        if (waited != WireIo::kOk) return waited;
        continue;
      }
      if (code != CURLE_OK || n == 0) return Broke();
      *got = n;
      return WireIo::kOk;
    }
  }

  bool closed() const override { return closed_; }

 private:
  WireIo Broke() {
    closed_ = true;
    return WireIo::kClosed;
  }

  WireIo Wait(bool for_write, Deadline deadline) {
    const long long left = MillisecondsLeft(deadline);
    if (left == 0) return WireIo::kTimedOut;
    const int ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    switch (platform::WaitForSocket(socket_, for_write, ms)) {
      case platform::SocketWait::kReady:
        return WireIo::kOk;
      case platform::SocketWait::kTimedOut:
        return WireIo::kTimedOut;
      case platform::SocketWait::kStopped:
        return WireIo::kStopped;
      case platform::SocketWait::kFailed:
        break;
    }
    return Broke();
  }

  CurlHandle curl_;
  int socket_;
  bool closed_ = false;
};

// ---- the login --------------------------------------------------------------

// libcurl calls this while it connects and logs in, at least once a second
// and whenever its wait was interrupted (a signal wakes it): a stop request
// ends the transfer there.
int StopCheck(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::StopRequested() ? 1 : 0;
}

// The options of the login: `server`, `ca_file`, the deadline's time left,
// and the login's user and secret.
CurlOptions LoginOptions(CURL* c, const std::string& server, const std::string& ca_file,
                         const Login& login, long long left, char* error) {
  CurlOptions o(c);
  SetUpTls(&o, "imap,imaps", ca_file, error);
  o.Set(CURLOPT_URL, server.c_str())
      .Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left))
      .Set(CURLOPT_TIMEOUT_MS, static_cast<long>(left))
      .Set(CURLOPT_XFERINFOFUNCTION, StopCheck)
      // Login only: the commands after it are sent on the connection as is.
      .Set(CURLOPT_CONNECT_ONLY, 1L)
      .Set(CURLOPT_USERNAME, login.user.c_str());
  if (login.kind == LoginKind::kBearer) {
    // Without the options libcurl would fall back to a password login with
    // an empty password where no bearer mechanism is offered.
    o.Set(CURLOPT_XOAUTH2_BEARER, login.secret->c_str())
        .Set(CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2;AUTH=OAUTHBEARER");
  } else if (login.kind == LoginKind::kPassword) {
    o.Set(CURLOPT_PASSWORD, login.secret->c_str());
  }
  return o;
}

// After the login: the secret is no longer needed by libcurl, so its
// handle keeps no copy; the error buffer on the caller's stack goes; and
// libcurl's total time must not cut short the connection's own sends and
// receives, which keep their deadlines themselves. A handle that refused
// any of this is not kept.
CurlOptions AfterLogin(CURL* c) {
  CurlOptions o(c);
  o.Set(CURLOPT_XOAUTH2_BEARER, static_cast<const char*>(nullptr))
      .Set(CURLOPT_PASSWORD, static_cast<const char*>(nullptr))
      .Set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr))
      .Set(CURLOPT_TIMEOUT_MS, 0L);
  return o;
}

}  // namespace

LoginOutcome ConnectImap(const std::string& server, const std::string& ca_file, const Login& login,
                         Deadline deadline, std::unique_ptr<ImapConnection>* connection,
                         std::string* why) {
  connection->reset();
  why->clear();
  if (platform::StopRequested()) return LoginOutcome::kStopped;
  const long long left = MillisecondsLeft(deadline);
  if (left == 0) {
    *why = "no time was left for the login";
    return LoginOutcome::kFailed;
  }
  StartCurl();
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    *why = "libcurl cannot make a handle";
    return LoginOutcome::kFailed;
  }
  char error[CURL_ERROR_SIZE] = "";
  const CurlOptions options = LoginOptions(curl.get(), server, ca_file, login, left, error);
  const CURLcode code = options.ok() ? curl_easy_perform(curl.get()) : options.code();
  const CurlOptions after = AfterLogin(curl.get());
  if (!options.ok() || !after.ok()) {
    *why = options.ok() ? after.Problem() : options.Problem();
    return LoginOutcome::kFailed;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK || (code != CURLE_OK && platform::StopRequested())) {
    return LoginOutcome::kStopped;
  }
  if (code != CURLE_OK) {
    *why = CurlReason(code, error);
    return code == CURLE_LOGIN_DENIED ? LoginOutcome::kDenied : LoginOutcome::kFailed;
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    *why = "libcurl gives no socket for the connection";
    return LoginOutcome::kFailed;
  }
  *connection = std::make_unique<CurlConnection>(std::move(curl), static_cast<int>(socket));
  return LoginOutcome::kOk;
}

}  // namespace mailbox
