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

void StartCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetUpTls(CURL* c, const char* protocols, const std::string& ca_file, char* error_buffer) {
  error_buffer[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // STARTTLS is required, never skipped when the server does not offer it.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    // The named CA instead of the system's, not beside them: libcurl keeps
    // its built-in CA folder (Debian's /etc/ssl/certs) when only the CA
    // file is set, and OpenSSL then trusts every CA found in either.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, EndOnStop);
}

}  // namespace mailbox
