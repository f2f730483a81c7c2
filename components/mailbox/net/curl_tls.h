// What every libcurl handle of the mailbox connector sets up the same way:
// libcurl started once per process, no signals, only the protocols the
// caller names, TLS required where a protocol could go without, the peer's
// certificate and name always verified (against a CA file when one is
// named, which then replaces the system's CAs), a stop request
// (platform/stop.h) ending the transfer, and an error buffer for the one
// line that explains a failure.
//
// Every option goes through CurlOptions, which keeps the first one libcurl
// refused, so a chain of settings is checked once, where it ends:
//   CurlOptions o(curl);
//   o.Set(CURLOPT_URL, url.c_str()).Set(CURLOPT_TIMEOUT, 10L);
//   if (!o.ok()) return Result::Fail(kConnectionFailed, o.Problem());
//   o.Problem() -> "libcurl refused the option PROTOCOLS_STR: A libcurl function was given a
//                   bad argument"
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace mailbox {

class CurlOptions {
 public:
  explicit CurlOptions(CURL* curl) : curl_(curl) {}

  // Sets one option unless an earlier one failed. `value` must have the
  // type libcurl reads for `option` (long, a pointer, curl_off_t).
  template <class T>
  CurlOptions& Set(CURLoption option, T value) {
    if (code_ == CURLE_OK) {
      code_ = curl_easy_setopt(curl_, option, value);
      if (code_ != CURLE_OK) failed_ = option;
    }
    return *this;
  }

  bool ok() const { return code_ == CURLE_OK; }
  CURLcode code() const { return code_; }
  // Which option libcurl refused and why; empty while all were taken.
  std::string Problem() const;

 private:
  CURL* curl_;
  CURLcode code_ = CURLE_OK;
  CURLoption failed_ = CURLOPT_LASTENTRY;
};

// The set-up every handle shares, set through `options`. `protocols` as
// CURLOPT_PROTOCOLS_STR takes them ("imap,imaps"); `error_buffer` holds
// CURL_ERROR_SIZE bytes and outlives the transfer.
void SetUpTls(CurlOptions* options, const char* protocols, const std::string& ca_file,
              char* error_buffer);

// libcurl's reason for `code`, with the error buffer's detail when it
// holds one: "Couldn't connect to server (Failed to connect to ... port 1)".
std::string CurlReason(CURLcode code, const char* error_buffer);

// curl_global_init, once for the process.
void StartCurl();

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiFree>;

struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// A list of texts for libcurl (headers, recipients): Append is false when
// memory ran out, and the list is then as it was.
class CurlList {
 public:
  bool Append(const std::string& text);
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, CurlListFree> list_;
};

}  // namespace mailbox
