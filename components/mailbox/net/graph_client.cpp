#include "components/mailbox/net/graph_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/mailbox/net/url.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "platform/text.h"

namespace mailbox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An answer held in memory beyond this is no answer Graph gives to these
// calls (a page of identifiers, a folder, an error); a mail goes to a sink.
constexpr size_t kMaxBodyInMemory = 16u << 20;
// Attempts of one call, whatever the waits come to.
constexpr int kMaxAttempts = 8;
// The backoff where Graph names no wait: 0.5 s, then doubled, at most 8 s.
constexpr int64_t kFirstBackoffMs = 500;
constexpr int kBackoffDoublings = 4;

long StatusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool HeaderIs(std::string_view line, std::string_view name, std::string* value) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !platform::EqualsIgnoringCase(line.substr(0, name.size()), name)) {
    return false;
  }
  value->assign(platform::Trim(line.substr(name.size() + 1), " \t\r\n"));
  return true;
}

// libcurl calls this as a transfer goes on: a stop request ends it there.
int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::StopRequested() ? 1 : 0;
}

// The connection broke under the exchange: the request may be sent again.
bool Dropped(CURLcode result) {
  return result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR ||
         result == CURLE_PARTIAL_FILE || result == CURLE_HTTP2 || result == CURLE_HTTP2_STREAM;
}

bool Transient(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool IsHttps(const std::string& url) {
  Url parsed;
  return ParseUrl(url, &parsed) && parsed.scheme == "https";
}

// The line that tells what became of a request: the method and the URL's
// path, without scheme, host or query.
std::string Line(const GraphRequest& request, const std::string& what) {
  Url parsed;
  const std::string path = ParseUrl(request.url, &parsed) ? parsed.path : "/";
  return std::string("Graph ") + request.method + " " + path + ": " + what;
}

Result Fail(const GraphRequest& request, int32_t code, const std::string& what) {
  return Result::Fail(code, Line(request, what));
}

Result Stopped(const GraphRequest& request) {
  return Fail(request, connector::kConnectionFailed, "stopped: the gateway is shutting down");
}

// "403 ErrorAccessDenied: Access is denied."
std::string StatusText(const GraphResponse& response, bool with_message) {
  std::string what = std::to_string(response.status);
  if (!response.error_code.empty()) what += " " + response.error_code;
  if (with_message && !response.error_message.empty()) what += ": " + response.error_message;
  return what;
}

// Sleeps in steps short enough that a stop request ends the wait within a
// fifth of a second; false when it did.
bool SleepUnlessStopped(int64_t ms) {
  const Clock::time_point end = Clock::now() + milliseconds(ms);
  for (;;) {
    if (platform::StopRequested()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - now, milliseconds(platform::kStopCheckMs)));
  }
}

// "2.128 s", "3600 s"
std::string Seconds(int64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text + " s";
}

constexpr int64_t kDayMs = int64_t{86400} * 1000;

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Seconds with an optional fraction ("2.128") in milliseconds, a fraction
// rounded up to the next one, at most a day; -1 for anything else.
int64_t SecondsToMs(std::string_view value) {
  const size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
  if (whole.empty() || !AllDigits(whole) || !AllDigits(fraction) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return -1;
  }
  if (whole.size() > 6) return kDayMs;
  int64_t ms = std::stoll(std::string(whole)) * 1000;
  // Three digits of the fraction, then up for any further one that is not 0.
  const std::string first3 = (std::string(fraction.substr(0, 3)) + "000").substr(0, 3);
  ms += std::stoll(first3);
  if (fraction.size() > 3 && fraction.find_first_not_of('0', 3) != std::string_view::npos) ++ms;
  return std::min(ms, kDayMs);
}

}  // namespace

// ---- what one exchange keeps -------------------------------------------------------

struct GraphClient::Transfer {
  CURL* curl = nullptr;
  GraphResponse* response = nullptr;
  platform::File* sink = nullptr;
  uint64_t max_sink_bytes = 0;
  uint64_t sunk = 0;  // bytes written to the sink
  std::string retry_after;
  bool sink_failed = false;
  bool too_large = false;

  static size_t OnBody(char* data, size_t size, size_t count, void* user);
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
};

size_t GraphClient::Transfer::OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const long status = StatusOf(t->curl);
  if (t->sink && status >= 200 && status < 300) {
    // Stopped at the first byte past the bound: a mail too large for the
    // gateway costs no more than the bound to find out.
    if (t->max_sink_bytes && t->sunk + n > t->max_sink_bytes) {
      t->too_large = true;
      return 0;
    }
    if (!t->sink->Write(std::string_view(data, n))) {
      t->sink_failed = true;
      return 0;
    }
    t->sunk += n;
    return n;
  }
  if (t->response->body.size() + n > kMaxBodyInMemory) return 0;
  t->response->body.append(data, n);
  return n;
}

size_t GraphClient::Transfer::OnHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response (a 100 Continue, then the real one) starts afresh.
  if (line.compare(0, 5, "HTTP/") == 0) {
    t->retry_after.clear();
    t->response->location.clear();
  }
  HeaderIs(line, "Retry-After", &t->retry_after);
  HeaderIs(line, "Location", &t->response->location);
  // A mail that says at once it is too large is not read at all.
  std::string length;
  if (t->sink && t->max_sink_bytes && HeaderIs(line, "Content-Length", &length)) {
    const long status = StatusOf(t->curl);
    if (status >= 200 && status < 300 &&
        std::strtoull(length.c_str(), nullptr, 10) > t->max_sink_bytes) {
      t->too_large = true;
      return 0;
    }
  }
  return size * count;
}

// What one exchange came to, and what the call does next.
struct GraphClient::Step {
  enum class Next { kAnswer, kRefresh, kTransient, kFailed };
  Next next = Next::kAnswer;
  Result failed;            // kFailed: the call's result
  std::string why;          // kTransient: what failed
  std::string retry_after;  // kTransient: the wait Graph asked for
  static Step Failed(Result r) {
    Step s;
    s.next = Next::kFailed;
    s.failed = std::move(r);
    return s;
  }
  static Step Again(std::string why, std::string retry_after) {
    Step s;
    s.next = Next::kTransient;
    s.why = std::move(why);
    s.retry_after = std::move(retry_after);
    return s;
  }
};

// ---- the public calls --------------------------------------------------------------

int64_t ParseRetryAfterMs(std::string_view value, int64_t now) {
  value = platform::Trim(value, " ");
  if (value.empty()) return -1;
  if (value.front() >= '0' && value.front() <= '9') return SecondsToMs(value);
  if (!std::isalpha(static_cast<unsigned char>(value.front()))) return -1;
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return -1;
  return std::min(kDayMs, std::max<int64_t>(0, static_cast<int64_t>(when) - now) * 1000);
}

bool ParseGraphError(std::string_view body, std::string* code, std::string* message) {
  code->clear();
  message->clear();
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  const auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return false;
  const auto c = error->find("code");
  const auto m = error->find("message");
  if (c != error->end() && c->is_string()) *code = c->get<std::string>();
  if (m != error->end() && m->is_string()) *message = m->get<std::string>();
  for (char& ch : *message) {
    if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
  }
  if (message->size() > 300) message->resize(300);
  return !code->empty() || !message->empty();
}

GraphClient::GraphClient(GraphAccount account, CredentialSource* credentials)
    : account_(std::move(account)), credentials_(credentials), sleep_(SleepUnlessStopped) {
  while (!account_.base_url.empty() && account_.base_url.back() == '/')
    account_.base_url.pop_back();
}

GraphClient::~GraphClient() {
  // The easy handle leaves the multi handle after every transfer; the
  // multi handle goes first, closing the connections it keeps.
  multi_.reset();
  curl_.reset();
}

std::string GraphClient::Escape(std::string_view segment) {
  // libcurl leaves the unreserved characters as they are, the dot among
  // them; a path segment of "." or ".." would climb, so dots are escaped
  // too.
  std::string out;
  for (char c : PercentEncode(segment)) {
    if (c == '.') {
      out += "%2E";
    } else {
      out += c;
    }
  }
  return out;
}

std::string GraphClient::UserUrl(const std::string& path) const {
  return account_.base_url + "/users/" + Escape(account_.user) + path;
}

bool GraphClient::SameOrigin(const std::string& url) const {
  return IsHttps(url) && OriginOf(url) == OriginOf(account_.base_url);
}

Result GraphClient::Call(const GraphRequest& request, GraphResponse* response) {
  StartCurl();
  *response = GraphResponse();
  if (!IsHttps(request.url)) {
    return Fail(request, connector::kConnectionFailed, "only https:// URLs are called (GraphUrl)");
  }
  const int64_t timeout_ms = int64_t{account_.timeout_seconds} * 1000;
  const int64_t max_wait_ms = int64_t{account_.max_wait_seconds} * 1000;
  const Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms + max_wait_ms);
  const auto left = [&] {
    return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  };
  bool refreshed = false;
  int64_t waited_ms = 0;
  // Exchanges that ended in a transient failure: each may have done the
  // work before its answer was lost. A refused token did nothing.
  int transient = 0;
  for (int attempt = 0;; ++attempt) {
    if (platform::StopRequested()) return Stopped(request);
    if (left() <= 0) {
      return Fail(request, connector::kConnectionFailed,
                  "no answer within GraphTimeout and GraphMaxWait");
    }
    *response = GraphResponse();
    response->attempts = transient + 1;
    const Step step =
        Exchange(request, static_cast<long>(std::min(timeout_ms, left())), refreshed, response);
    if (step.next == Step::Next::kAnswer) return Result::Ok();
    if (step.next == Step::Next::kFailed) return step.failed;
    if (step.next == Step::Next::kRefresh) {
      refreshed = true;
      continue;
    }
    // A transient failure: wait as Graph asks, or back off, and try again
    // while the bound allows.
    int64_t wait_ms = ParseRetryAfterMs(step.retry_after, platform::Now());
    if (wait_ms < 0) wait_ms = kFirstBackoffMs << std::min(attempt, kBackoffDoublings);
    const bool last = attempt + 1 >= kMaxAttempts;
    if (last || waited_ms + wait_ms > max_wait_ms || wait_ms >= left()) {
      return Fail(request, connector::kConnectionFailed,
                  step.why + "; given up after " + std::to_string(response->attempts) +
                      " attempts" +
                      (last ? std::string()
                            : ": the next wait, " + Seconds(wait_ms) + ", with " +
                                  Seconds(waited_ms) + " waited already passes GraphMaxWait (" +
                                  std::to_string(account_.max_wait_seconds) + " s)"));
    }
    if (!sleep_(wait_ms)) return Stopped(request);
    waited_ms += wait_ms;
    ++transient;
  }
}

// ---- one exchange ------------------------------------------------------------------

// The bearer token of the credential source into *login.
Result GraphClient::Bearer(const GraphRequest& request, Login* login) {
  const Result got =
      credentials_ ? credentials_->Get(login) : Result::Fail(connector::kCredentialsMissing, "");
  if (platform::StopRequested()) return Stopped(request);
  if (got.ok() && login->kind == LoginKind::kBearer && login->secret && !login->secret->empty()) {
    return got;
  }
  const std::string why =
      "no access token to call Graph with" + (got.reason.empty() ? "" : ": " + got.Text());
  return Fail(request,
              got.code == connector::kConnectionFailed ? got.code : connector::kCredentialsMissing,
              why);
}

GraphClient::Step GraphClient::Exchange(const GraphRequest& request, long exchange_ms,
                                        bool refreshed, GraphResponse* response) {
  Login login;
  if (request.bearer) {
    const Result got = Bearer(request, &login);
    if (!got.ok()) return Step::Failed(got);
  }
  if (!curl_) curl_.reset(curl_easy_init());
  if (!multi_) multi_.reset(curl_multi_init());
  if (!curl_ || !multi_) {
    return Step::Failed(Fail(request, connector::kConnectionFailed, "libcurl could not start"));
  }
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  transfer.curl = curl_.get();
  transfer.response = response;
  transfer.sink = request.sink;
  transfer.max_sink_bytes = request.max_sink_bytes;
  CurlList headers;
  const Result set = SetUp(request, login, exchange_ms, &transfer, &headers, error_buffer);
  if (!set.ok()) return Step::Failed(set);
  const CURLcode code = PerformUnlessStopped();
  if (platform::StopRequested()) return Step::Failed(Stopped(request));
  return Judge(request, code, transfer, error_buffer, refreshed, response);
}

// The options of one exchange on the kept handle, reset first.
Result GraphClient::SetUp(const GraphRequest& request, const Login& login, long exchange_ms,
                          Transfer* transfer, CurlList* headers, char* error_buffer) {
  CURL* c = curl_.get();
  curl_easy_reset(c);
  CurlOptions o(c);
  SetUpTls(&o, "https", account_.ca_file, error_buffer);
  o.Set(CURLOPT_URL, request.url.c_str()).Set(CURLOPT_CONNECTTIMEOUT_MS, exchange_ms);
  if (request.sink) {
    o.Set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes)
        .Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(account_.timeout_seconds));
  } else {
    o.Set(CURLOPT_TIMEOUT_MS, exchange_ms);
  }
  o.Set(CURLOPT_XFERINFOFUNCTION, OnProgress)
      .Set(CURLOPT_WRITEFUNCTION, Transfer::OnBody)
      .Set(CURLOPT_WRITEDATA, transfer)
      .Set(CURLOPT_HEADERFUNCTION, Transfer::OnHeader)
      .Set(CURLOPT_HEADERDATA, transfer);
  if (request.bearer) {
    o.Set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER))
        .Set(CURLOPT_XOAUTH2_BEARER, login.secret->c_str());
  }
  if (!Headers(request, headers)) {
    return Fail(request, connector::kConnectionFailed, "out of memory for the headers");
  }
  o.Set(CURLOPT_HTTPHEADER, headers->get());
  Method(request, &o);
  return o.ok() ? Result::Ok() : Fail(request, connector::kConnectionFailed, o.Problem());
}

// The request's header lines; false when memory ran out. A large body
// would otherwise wait for a 100 Continue first; no body, no body type
// (libcurl would name a form's for a POST).
bool GraphClient::Headers(const GraphRequest& request, CurlList* headers) {
  const std::string method = request.method;
  bool listed = headers->Append("Expect:") && headers->Append("Accept: " + request.accept);
  if (!request.body.empty()) {
    listed = listed && headers->Append("Content-Type: " + request.content_type);
  } else if (method != "GET" && method != "DELETE") {
    listed = listed && headers->Append("Content-Type:");
  }
  for (const std::string& h : request.headers) listed = listed && headers->Append(h);
  return listed;
}

// The request's method and body.
void GraphClient::Method(const GraphRequest& request, CurlOptions* o) {
  const std::string method = request.method;
  if (method == "GET") {
    o->Set(CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") o->Set(CURLOPT_CUSTOMREQUEST, request.method);
    if (method != "DELETE" || !request.body.empty()) {
      o->Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
          .Set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

// curl_easy_perform, driven through the multi handle so the wait on the
// socket ends every fifth of a second to look for a stop request: libcurl's
// own progress call may come only once a second while nothing moves.
CURLcode GraphClient::PerformUnlessStopped() {
  CURL* c = curl_.get();
  CURLM* multi = multi_.get();
  if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == c)
          result = message->data.result;
      }
      break;
    }
    if (platform::StopRequested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, platform::kStopCheckMs, nullptr);
  }
  curl_multi_remove_handle(multi, c);
  return result;
}

// What the exchange came to: an answer, a token to refresh, a transient
// failure, or the end of the call.
GraphClient::Step GraphClient::Judge(const GraphRequest& request, CURLcode code,
                                     const Transfer& transfer, const char* error_buffer,
                                     bool refreshed, GraphResponse* response) {
  if (transfer.too_large) {
    response->too_large = true;
    return Step();
  }
  if (transfer.sink_failed) {
    return Step::Failed(Fail(request, connector::kInboxUnreadable,
                             "the mail could not be written to a temporary file"));
  }
  if (code != CURLE_OK) {
    const std::string why = CurlReason(code, error_buffer);
    // A sink that holds part of the answer cannot take it again.
    if (!Dropped(code) || transfer.sunk > 0) {
      return Step::Failed(Fail(request, connector::kConnectionFailed, why));
    }
    return Step::Again(why, transfer.retry_after);
  }
  response->status = StatusOf(curl_.get());
  if (response->status >= 400) {
    ParseGraphError(response->body, &response->error_code, &response->error_message);
  }
  if (response->status == 401 && request.bearer && !refreshed && credentials_) {
    // The token may have been revoked or have expired early: one fresh
    // one is worth asking for, a second refusal is the answer.
    credentials_->Refused();
    Step refresh;
    refresh.next = Step::Next::kRefresh;
    return refresh;
  }
  if (Transient(response->status)) {
    return Step::Again(StatusText(*response, false), transfer.retry_after);
  }
  // After a lost answer, "not found" is what the caller may hope for.
  if (response->status >= 400 && !(response->status == 404 && response->attempts > 1)) {
    response->problem = Line(request, StatusText(*response, true));
  }
  return Step();
}

}  // namespace mailbox
