// One HTTPS call to Microsoft Graph with libcurl, shared by the Graph store
// and the Graph transport: the bearer token of the credential source, one
// refresh when Graph answers 401, transient failures (429, 500, 502, 503,
// 504, a dropped connection) tried again after the wait Retry-After asks
// for or a growing backoff, within a bound, and Graph's error body made
// into one line for the caller's result.
//
// Deadlines: an exchange gets GraphTimeout from its start to its end, on
// libcurl's monotonic clock, except a download into a sink, which may take
// as long as it keeps moving (a low-speed limit: under kLowSpeedBytes a
// second for GraphTimeout seconds ends it), so a large mail on a slow line
// gets through. The waits between attempts add up to GraphMaxWait at most,
// and a whole call (every attempt and wait) ends by GraphTimeout +
// GraphMaxWait after it began, on the steady clock. A stop request
// (platform/stop.h) ends a transfer or a wait within a fifth of a second.
//
// TLS is always verified (against GraphCaFile when one is named). Only
// https:// URLs are called; a paging link must stay on the base URL's origin,
// so the token never goes to a server the settings did not name. A line
// that tells a failure names the method and the path without its query,
// since an upload URL carries its own authorization in the query; it never
// holds a token. The client keeps its libcurl handles for as long as it
// lives, so its connections and TLS sessions serve every call of the
// store or transport that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/net/curl_tls.h"
#include "components/mailbox/result.h"

namespace platform {
class File;
}

namespace mailbox {

struct GraphAccount {
  std::string base_url = "https://graph.microsoft.com/v1.0";  // no trailing slash
  std::string user;                                           // the mailbox: a user id or address
  std::string ca_file;                                        // empty: the system's CA store
  int timeout_seconds = 60;
  // The longest Graph may keep one call waiting through Retry-After, summed
  // over its retries; a longer wait is not taken and the call fails.
  int max_wait_seconds = 60;
};

// Below this many bytes a second for GraphTimeout seconds, a download is
// given up.
constexpr long kLowSpeedBytes = 1000;

struct GraphRequest {
  const char* method = "GET";
  std::string url;  // absolute
  // The body's type; none is sent without a body.
  std::string content_type;
  std::string_view body;
  // What the answer may be: Graph answers 406 to an Accept its answer does
  // not fit (a message's $value is text/plain).
  std::string accept = "application/json";
  std::vector<std::string> headers;  // further "Name: value" lines
  bool bearer = true;                // false for a pre-authorized upload URL
  // Where a successful answer's body goes instead of GraphResponse::body,
  // as it arrives, so a large mail is never held in memory.
  platform::File* sink = nullptr;
  // With a sink: the most bytes its answer may have. The transfer stops at
  // the first byte past it (GraphFailure::kTooLarge). 0: no bound.
  uint64_t max_sink_bytes = 0;
};

struct GraphResponse {
  long status = 0;
  std::string body;                       // the answer's body (for a sink: only an error's body)
  std::string location;                   // the Location header, when given
  std::string error_code, error_message;  // from an error body, when one was given
  // Exchanges made, a refused token's not counted: more than one when a
  // transient failure was tried again, so a 404 may mean that an earlier
  // attempt did the work.
  int attempts = 0;
  // For an answer of 400 or more (but a 404 to a request sent again,
  // which the caller judges): the line that tells it, "Graph DELETE
  // /v1.0/users/x/messages/y: 403 ErrorAccessDenied: Access is denied."
  std::string problem;
  // The answer passed the request's max_sink_bytes and was cut off there.
  bool too_large = false;
};

class GraphClient {
 public:
  // `credentials` must outlive the client; it may be null only for calls
  // that need no bearer token.
  GraphClient(GraphAccount account, CredentialSource* credentials);
  ~GraphClient();
  GraphClient(const GraphClient&) = delete;
  GraphClient& operator=(const GraphClient&) = delete;

  const GraphAccount& account() const { return account_; }

  // base_url + "/users/" + the escaped user + `path` (which starts with "/").
  std::string UserUrl(const std::string& path) const;
  // One path segment escaped for a URL (a message or folder id, the user):
  // every byte but letters, digits, '-', '_' and '~' percent-encoded, the
  // dot included, so no id can be "." or ".." to the path.
  //   "AAMk/x+y=" -> "AAMk%2Fx%2By%3D";  ".." -> "%2E%2E";  "a b" -> "a%20b"
  static std::string Escape(std::string_view segment);

  // Performs the request. kOk when an answer came: *response holds the
  // final one (after at most one token refresh and the retries of
  // transient failures), or says it was too large. Otherwise, with the
  // line that tells why: kConnectionFailed (no connection, TLS refused, a
  // timeout, transient failures beyond the bound, a stop request),
  // kCredentialsMissing (the credential source had no token to give),
  // kInboxUnreadable (the sink could not be written).
  Result Call(const GraphRequest& request, GraphResponse* response);

  // Tells the caller whether a URL Graph gave (a paging link) may be called
  // with the token: https on the base URL's scheme, host and port.
  bool SameOrigin(const std::string& url) const;

  // Replaces the wait between attempts (tests). The default sleeps in
  // steps, looking for a stop request; false means stopped.
  void SetSleep(std::function<bool(int64_t milliseconds)> sleep) { sleep_ = std::move(sleep); }

 private:
  struct Step;
  struct Transfer;
  Result Bearer(const GraphRequest& request, Login* login);
  Step Exchange(const GraphRequest& request, long exchange_ms, bool refreshed,
                GraphResponse* response);
  static bool Headers(const GraphRequest& request, CurlList* headers);
  static void Method(const GraphRequest& request, CurlOptions* o);
  Result SetUp(const GraphRequest& request, const Login& login, long exchange_ms,
               Transfer* transfer, CurlList* headers, char* error_buffer);
  Step Judge(const GraphRequest& request, CURLcode code, const Transfer& transfer,
             const char* error_buffer, bool refreshed, GraphResponse* response);
  CURLcode PerformUnlessStopped();

  GraphAccount account_;
  CredentialSource* credentials_;
  std::function<bool(int64_t milliseconds)> sleep_;
  // Made at the first call and kept: a transfer runs on the easy handle
  // inside the multi handle, whose pool keeps the connections between
  // calls, and the easy handle keeps the TLS sessions.
  CurlHandle curl_;
  CurlMultiHandle multi_;
};

// The milliseconds a Retry-After value asks for: seconds, with a fraction
// as Graph may write them, or an HTTP date taken against `now` (seconds
// since 1970). -1 when it is neither. A fraction is rounded up to the next
// millisecond; a count beyond a day is taken as a day.
//   "5" -> 5000;  " 0 " -> 0;  "2.128" -> 2128;  "0.0001" -> 1;
//   "Wed, 21 Oct 2015 07:28:00 GMT" -> that time - now, at least 0;
//   "" -> -1;  "soon" -> -1;  "-3" -> -1;  "1." -> -1;  ".5" -> -1;  "1e3" -> -1
int64_t ParseRetryAfterMs(std::string_view value, int64_t now);

// Graph's error body {"error": {"code": "...", "message": "..."}}: false when
// the text is not one. The message is made one line.
bool ParseGraphError(std::string_view body, std::string* code, std::string* message);

}  // namespace mailbox
