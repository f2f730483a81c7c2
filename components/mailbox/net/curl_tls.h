// What every libcurl handle of the mailbox connector sets up the same way:
// libcurl started once per process, no signals, only the protocols the
// caller names, TLS required where a protocol could go without, the peer's
// certificate and name always verified (against a CA file when one is
// named, which then replaces the system's CAs), a stop request
// (platform/stop.h) ending the transfer, and an error buffer for the one
// line that explains a failure.
#pragma once

#include <curl/curl.h>

#include <string>

namespace mailbox {

// `protocols` as CURLOPT_PROTOCOLS_STR takes them ("imap,imaps");
// `error_buffer` holds CURL_ERROR_SIZE bytes and outlives the transfer.
void SetUpTls(CURL* curl, const char* protocols, const std::string& ca_file, char* error_buffer);

// curl_global_init, once for the process.
void StartCurl();

}  // namespace mailbox
