// One HTTPS call to Microsoft Graph with libcurl, shared by the Graph store
// and the Graph transport: the bearer token of the credential source, one
// refresh when Graph answers 401, throttling (429 and 503) waited out as
// Retry-After asks within a bound, and Graph's error body made into one line
// on standard error.
//
// TLS is always verified (against GraphCaFile when one is named). Only
// https:// URLs are called; a paging link must stay on the base URL's origin,
// so the token never goes to a server the settings did not name. The line
// on standard error names the method and the path without its query, since
// an upload URL carries its own authorization in the query; it never holds
// a token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/credentials.h"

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

struct GraphRequest {
  const char* method = "GET";
  std::string url;  // absolute
  std::string content_type;
  std::string_view body;
  std::vector<std::string> headers;  // further "Name: value" lines
  bool bearer = true;                // false for a pre-authorized upload URL
  // Where a successful answer's body goes instead of GraphResponse::body,
  // as it arrives, so a large mail is never held in memory.
  platform::File* sink = nullptr;
};

struct GraphResponse {
  long status = 0;
  std::string body;                       // the answer's body (for a sink: only an error's body)
  std::string location;                   // the Location header, when given
  std::string error_code, error_message;  // from an error body, when one was given
};

// The failures a call reports by itself, for the caller to map onto its
// operation's result code.
enum class GraphFailure {
  kNone,         // an answer came: look at its status
  kUnreachable,  // no connection, TLS refused, a timeout, throttled beyond the bound
  kCredentials,  // the credential source had no token to give
  kSink,         // the sink could not be written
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
  // One path segment escaped for a URL: a message or folder id.
  static std::string Escape(std::string_view segment);

  // Performs the request. For kNone, *response holds the final answer
  // (after at most one token refresh and the throttling retries). A
  // failure other than kNone has already left its line on standard error,
  // as has an answer of 400 or more (the caller may still look at it).
  // *code is the connector result code for a failure that is not kNone.
  GraphFailure Call(const GraphRequest& request, GraphResponse* response, int32_t* code);

  // Tells the caller whether a URL Graph gave (a paging link) may be called
  // with the token: https on the base URL's scheme, host and port.
  bool SameOrigin(const std::string& url) const;

  // Replaces the wait between throttled attempts (tests; the default sleeps).
  void SetSleep(std::function<void(int seconds)> sleep) { sleep_ = std::move(sleep); }

 private:
  GraphAccount account_;
  CredentialSource* credentials_;
  std::function<void(int seconds)> sleep_;
  // One libcurl handle for every call, so its connection is kept between
  // the calls of a poll instead of a TLS handshake for each.
  void* curl_ = nullptr;
};

// The seconds a Retry-After value asks for: a count of seconds, or an HTTP
// date taken against `now` (seconds since 1970). -1 when it is neither.
//   "5" -> 5;  " 0 " -> 0;  "Wed, 21 Oct 2015 07:28:00 GMT" -> that time - now, at least 0;
//   "" -> -1;  "soon" -> -1;  "-3" -> -1
int64_t ParseRetryAfter(std::string_view value, int64_t now);

// Graph's error body {"error": {"code": "...", "message": "..."}}: false when
// the text is not one. The message is made one line.
bool ParseGraphError(std::string_view body, std::string* code, std::string* message);

}  // namespace mailbox
