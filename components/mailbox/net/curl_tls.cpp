#include "components/mailbox/net/curl_tls.h"

#include <mutex>

#include "platform/stop.h"

namespace mailbox {
namespace {

// libcurl calls this at least once a second during a transfer, and at once
// when a signal ended its wait: a stop request ends any transfer (a token
// request among them) there.
int EndOnStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::StopRequested() ? 1 : 0;
}

}  // namespace

std::string CurlOptions::Problem() const {
  if (code_ == CURLE_OK) return std::string();
  const curl_easyoption* option = curl_easy_option_by_id(failed_);
  const std::string name = option ? option->name : "number " + std::to_string(failed_);
  return "libcurl refused the option " + name + ": " + curl_easy_strerror(code_);
}

void StartCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetUpTls(CurlOptions* o, const char* protocols, const std::string& ca_file,
              char* error_buffer) {
  error_buffer[0] = '\0';
  o->Set(CURLOPT_ERRORBUFFER, error_buffer)
      .Set(CURLOPT_PROTOCOLS_STR, protocols)
      .Set(CURLOPT_NOSIGNAL, 1L)
      // STARTTLS is required, never skipped when the server does not offer it.
      .Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL))
      .Set(CURLOPT_SSL_VERIFYPEER, 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    // The named CA instead of the system's, not beside them: libcurl keeps
    // its built-in CA folder (Debian's /etc/ssl/certs) when only the CA
    // file is set, and OpenSSL then trusts every CA found in either.
    o->Set(CURLOPT_CAINFO, ca_file.c_str()).Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  o->Set(CURLOPT_NOPROGRESS, 0L).Set(CURLOPT_XFERINFOFUNCTION, EndOnStop);
}

std::string CurlReason(CURLcode code, const char* error_buffer) {
  std::string why = curl_easy_strerror(code);
  if (error_buffer && error_buffer[0]) why += std::string(" (") + error_buffer + ")";
  return why;
}

bool CurlList::Append(const std::string& text) {
  curl_slist* grown = curl_slist_append(list_.get(), text.c_str());
  if (!grown) return false;
  list_.release();
  list_.reset(grown);
  return true;
}

}  // namespace mailbox
