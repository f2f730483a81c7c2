#include "components/mailbox/graph_client.h"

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

#include "components/mailbox/curl_tls.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace mailbox {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// An answer held in memory beyond this is no answer Graph gives to these
// calls (a page of identifiers, a folder, an error); a mail goes to a sink.
constexpr size_t kMaxBodyInMemory = 16u << 20;
// Throttled attempts of one call, whatever Retry-After says.
constexpr int kMaxThrottledAttempts = 6;

struct Transfer {
  CURL* curl = nullptr;
  GraphResponse* response = nullptr;
  platform::File* sink = nullptr;
  std::string retry_after;
  bool sink_failed = false;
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
    if (!t->sink->Write(std::string_view(data, n))) {
      t->sink_failed = true;
      return 0;
    }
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
  return size * count;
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

void DefaultSleep(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

}  // namespace

int64_t ParseRetryAfter(std::string_view value, int64_t now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return -1;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return 999999999;
    return std::stoll(std::string(value));
  }
  if (!std::isalpha(static_cast<unsigned char>(value.front()))) return -1;
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return -1;
  return std::max<int64_t>(0, static_cast<int64_t>(when) - now);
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
    : account_(std::move(account)), credentials_(credentials), sleep_(DefaultSleep) {
  while (!account_.base_url.empty() && account_.base_url.back() == '/')
    account_.base_url.pop_back();
}

GraphClient::~GraphClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string GraphClient::Escape(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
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
  bool refreshed = false;
  int waited = 0;
  for (int attempt = 0;; ++attempt) {
    *response = GraphResponse();
    Login login;
    if (request.bearer) {
      const int32_t got = credentials_ ? credentials_->Get(&login) : connector::kCredentialsMissing;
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
    SetUpTls(c, "https", account_.ca_file, error_buffer);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(account_.timeout_seconds));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(account_.timeout_seconds));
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
    add_header("Accept: application/json");
    add_header("Content-Type: " + request.content_type);
    for (const std::string& h : request.headers) add_header(h);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const std::string method = request.method;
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
    const CURLcode result = curl_easy_perform(c);
    if (transfer.sink_failed) {
      Complain(request, "the mail could not be written to a temporary file");
      *code = connector::kInboxUnreadable;
      return GraphFailure::kSink;
    }
    if (result != CURLE_OK) {
      std::string why = curl_easy_strerror(result);
      if (error_buffer[0]) why += std::string(" (") + error_buffer + ")";
      Complain(request, why);
      *code = connector::kConnectionFailed;
      return GraphFailure::kUnreachable;
    }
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
    if (response->status == 429 || response->status == 503) {
      int64_t wait = ParseRetryAfter(transfer.retry_after, platform::Now());
      if (wait < 0) wait = int64_t{1} << std::min(attempt, 5);
      if (attempt + 1 >= kMaxThrottledAttempts || waited + wait > account_.max_wait_seconds) {
        Complain(request, std::to_string(response->status) + " " + response->error_code +
                              ": throttled; Graph asks for a wait of " + std::to_string(wait) +
                              " s, after " + std::to_string(waited) + " s of waiting (bound " +
                              std::to_string(account_.max_wait_seconds) + " s)");
        *code = connector::kConnectionFailed;
        return GraphFailure::kUnreachable;
      }
      sleep_(static_cast<int>(wait));
      waited += static_cast<int>(wait);
      continue;
    }
    if (response->status >= 400) {
      std::string what = std::to_string(response->status);
      if (!response->error_code.empty()) what += " " + response->error_code;
      if (!response->error_message.empty()) what += ": " + response->error_message;
      Complain(request, what);
    }
    return GraphFailure::kNone;
  }
}

}  // namespace mailbox
