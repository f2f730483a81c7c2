#include "components/mailbox/net/graph_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/mailbox/complain.h"
#include "components/mailbox/net/curl_tls.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/stop.h"

namespace mailbox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// An answer held in memory beyond this is no answer Graph gives to these
// calls (a page of identifiers, a folder, an error); a mail goes to a sink.
constexpr size_t kMaxBodyInMemory = 16u << 20;
// Attempts of one call, whatever the waits come to.
constexpr int kMaxAttempts = 8;
// The backoff where Graph names no wait: 0.5 s, then doubled, at most 8 s.
constexpr int64_t kFirstBackoffMs = 500;
constexpr int kBackoffDoublings = 4;

// ---- The process's connections ---------------------------------------------

// One share for every Graph handle of the process: connections, TLS
// sessions and names looked up are used again by the next store or
// transport, which the connector makes afresh at every call. libcurl asks
// for a lock per kind of data; the calls come on the service's thread, but a
// watch loop may call from another.
struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

// Kept for the life of the process, as its connections are.
CURLSH* TheShare() {
  static Share* share = [] {
    StartCurl();
    Share* s = new Share();
    s->handle = curl_share_init();
    if (s->handle) {
      curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, LockShare);
      curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return s;
  }();
  return share->handle;
}

// ---- One exchange ------------------------------------------------------------

struct Transfer {
  CURL* curl = nullptr;
  GraphResponse* response = nullptr;
  platform::File* sink = nullptr;
  uint64_t max_sink_bytes = 0;
  uint64_t sunk = 0;  // bytes written to the sink
  std::string retry_after;
  bool sink_failed = false;
  bool too_large = false;
};

long StatusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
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

bool HeaderIs(std::string_view line, std::string_view name, std::string* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  value->assign(v);
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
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

// libcurl calls this as a transfer goes on: a stop request ends it there.
int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::StopRequested() ? 1 : 0;
}

// curl_easy_perform, driven through a multi handle so the wait on the
// socket ends every fifth of a second to look for a stop request: libcurl's
// own progress call may come only once a second while nothing moves.
CURLcode PerformUnlessStopped(CURL* c) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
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
  curl_multi_cleanup(multi);
  return result;
}

// The connection broke under the exchange: the request may be sent again.
bool Dropped(CURLcode result) {
  return result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR ||
         result == CURLE_PARTIAL_FILE || result == CURLE_HTTP2 || result == CURLE_HTTP2_STREAM;
}

bool Transient(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The URL's path without scheme, host or query: what the error line may
// show.
std::string PathOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find('/', start + 3);
  if (start == std::string::npos) return "/";
  const size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// scheme://host[:port] of an URL, lower-cased; empty when it has none.
std::string OriginOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin = url.substr(0, end);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

bool IsHttps(const std::string& url) { return OriginOf(url).compare(0, 8, "https://") == 0; }

void Complain(const GraphRequest& request, const std::string& what) {
  std::fprintf(stderr, "mailbox connector: Graph %s %s: %s\n", request.method,
               PathOf(request.url).c_str(), what.c_str());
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

}  // namespace

int64_t ParseRetryAfterMs(std::string_view value, int64_t now) {
  constexpr int64_t kDayMs = int64_t{86400} * 1000;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return -1;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(value.front())) {
    const size_t dot = value.find('.');
    const std::string_view whole = value.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
    if (!std::all_of(whole.begin(), whole.end(), digit) ||
        !std::all_of(fraction.begin(), fraction.end(), digit) ||
        (dot != std::string_view::npos && fraction.empty()))
      return -1;
    if (whole.size() > 6) return kDayMs;
    int64_t ms = std::stoll(std::string(whole)) * 1000;
    // Three digits of the fraction, then up for any further one that is not 0.
    int64_t scale = 100;
    bool rest = false;
    for (size_t i = 0; i < fraction.size(); ++i) {
      if (i < 3) {
        ms += (fraction[i] - '0') * scale;
        scale /= 10;
      } else if (fraction[i] != '0') {
        rest = true;
      }
    }
    if (rest) ++ms;
    return std::min(ms, kDayMs);
  }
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
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string GraphClient::Escape(std::string_view segment) {
  // libcurl would take a length of 0 to mean a NUL-terminated text.
  if (segment.empty()) return std::string();
  StartCurl();
  // libcurl leaves the unreserved characters as they are, the dot among
  // them; a path segment of "." or ".." would climb, so dots are escaped
  // too.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size())), curl_free);
  std::string out;
  if (!escaped) return out;
  for (const char* p = escaped.get(); *p; ++p) {
    if (*p == '.') {
      out += "%2E";
    } else {
      out += *p;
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

GraphFailure GraphClient::Call(const GraphRequest& request, GraphResponse* response,
                               int32_t* code) {
  StartCurl();
  *response = GraphResponse();
  *code = connector::kOk;
  if (!IsHttps(request.url)) {
    Complain(request, "only https:// URLs are called (GraphUrl)");
    *code = connector::kConnectionFailed;
    return GraphFailure::kUnreachable;
  }
  const int64_t timeout_ms = int64_t{account_.timeout_seconds} * 1000;
  const int64_t max_wait_ms = int64_t{account_.max_wait_seconds} * 1000;
  const Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms + max_wait_ms);
  auto stopped = [&] {
    Complain(request, "stopped: the gateway is shutting down");
    *code = connector::kConnectionFailed;
    return GraphFailure::kUnreachable;
  };
  bool refreshed = false;
  int64_t waited_ms = 0;
  // Exchanges that ended in a transient failure: each may have done the
  // work before its answer was lost. A refused token did nothing.
  int transient = 0;
  for (int attempt = 0;; ++attempt) {
    if (platform::StopRequested()) return stopped();
    const int64_t left_ms =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left_ms <= 0) {
      Complain(request, "no answer within GraphTimeout and GraphMaxWait");
      *code = connector::kConnectionFailed;
      return GraphFailure::kUnreachable;
    }
    *response = GraphResponse();
    response->attempts = transient + 1;
    Login login;
    if (request.bearer) {
      const Result asked = credentials_ ? credentials_->Get(&login)
                                        : Result::Fail(connector::kCredentialsMissing, "");
      if (!asked.ok() && !asked.reason.empty()) mailbox::Complain(asked.Text());
      const int32_t got = asked.code;
      if (platform::StopRequested()) return stopped();
      if (got != connector::kOk || login.kind != LoginKind::kBearer || !login.secret ||
          login.secret->empty()) {
        Complain(request, "no access token to call Graph with");
        *code = got == connector::kConnectionFailed ? connector::kConnectionFailed
                                                    : connector::kCredentialsMissing;
        return got == connector::kConnectionFailed ? GraphFailure::kUnreachable
                                                   : GraphFailure::kCredentials;
      }
    }
    if (!curl_) curl_ = curl_easy_init();
    if (!curl_) {
      Complain(request, "libcurl could not start");
      *code = connector::kConnectionFailed;
      return GraphFailure::kUnreachable;
    }
    CURL* c = static_cast<CURL*>(curl_);
    curl_easy_reset(c);
    char error_buffer[CURL_ERROR_SIZE];
    error_buffer[0] = '\0';
    Transfer transfer;
    transfer.curl = c;
    transfer.response = response;
    transfer.sink = request.sink;
    transfer.max_sink_bytes = request.max_sink_bytes;
    CurlOptions options(c);
    SetUpTls(&options, "https", account_.ca_file, error_buffer);
    if (CURLSH* share = TheShare()) curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    const long exchange_ms = static_cast<long>(std::min(timeout_ms, left_ms));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, exchange_ms);
    if (request.sink) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(account_.timeout_seconds));
    } else {
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, exchange_ms);
    }
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (request.bearer) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
      curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, login.secret->c_str());
    }
    SlistPtr headers;
    auto add_header = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown) {
        headers.release();
        headers.reset(grown);
      }
    };
    // A large body would otherwise wait for a 100 Continue first.
    add_header("Expect:");
    add_header("Accept: " + request.accept);
    const std::string method = request.method;
    if (!request.body.empty()) {
      add_header("Content-Type: " + request.content_type);
    } else if (method != "GET" && method != "DELETE") {
      // No body, no body type: libcurl would name a form's for a POST.
      add_header("Content-Type:");
    }
    for (const std::string& h : request.headers) add_header(h);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method);
      if (method != "DELETE" || !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      }
    }
    const CURLcode result = PerformUnlessStopped(c);
    if (platform::StopRequested()) return stopped();
    if (transfer.too_large) {
      *code = connector::kOk;
      return GraphFailure::kTooLarge;
    }
    if (transfer.sink_failed) {
      Complain(request, "the mail could not be written to a temporary file");
      *code = connector::kInboxUnreadable;
      return GraphFailure::kSink;
    }
    std::string why;
    if (result != CURLE_OK) {
      why = curl_easy_strerror(result);
      if (error_buffer[0]) why += std::string(" (") + error_buffer + ")";
      // A sink that holds part of the answer cannot take it again.
      if (!Dropped(result) || transfer.sunk > 0) {
        Complain(request, why);
        *code = connector::kConnectionFailed;
        return GraphFailure::kUnreachable;
      }
    } else {
      response->status = StatusOf(c);
      if (response->status >= 400)
        ParseGraphError(response->body, &response->error_code, &response->error_message);
      if (response->status == 401 && request.bearer && !refreshed && credentials_) {
        // The token may have been revoked or have expired early: one fresh
        // one is worth asking for, a second refusal is the answer.
        credentials_->Refused();
        refreshed = true;
        continue;
      }
      if (!Transient(response->status)) {
        // After a lost answer, "not found" is what the caller may hope for.
        if (response->status >= 400 && !(response->status == 404 && response->attempts > 1)) {
          std::string what = std::to_string(response->status);
          if (!response->error_code.empty()) what += " " + response->error_code;
          if (!response->error_message.empty()) what += ": " + response->error_message;
          Complain(request, what);
        }
        return GraphFailure::kNone;
      }
      why = std::to_string(response->status);
      if (!response->error_code.empty()) why += " " + response->error_code;
    }
    // A transient failure: wait as Graph asks, or back off, and try again
    // while the bound allows.
    int64_t wait_ms = ParseRetryAfterMs(transfer.retry_after, platform::Now());
    if (wait_ms < 0) wait_ms = kFirstBackoffMs << std::min(attempt, kBackoffDoublings);
    const int64_t left_after =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (attempt + 1 >= kMaxAttempts || waited_ms + wait_ms > max_wait_ms || wait_ms >= left_after) {
      Complain(request,
               why + "; given up after " + std::to_string(response->attempts) + " attempts" +
                   (attempt + 1 >= kMaxAttempts
                        ? std::string()
                        : ": the next wait, " + Seconds(wait_ms) + ", with " + Seconds(waited_ms) +
                              " waited already passes GraphMaxWait (" +
                              std::to_string(account_.max_wait_seconds) + " s)"));
      *code = connector::kConnectionFailed;
      return GraphFailure::kUnreachable;
    }
    if (!sleep_(wait_ms)) return stopped();
    waited_ms += wait_ms;
    ++transient;
  }
}

}  // namespace mailbox
