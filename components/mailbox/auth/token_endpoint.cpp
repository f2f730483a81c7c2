// Layout: where the endpoint is; the form; the request over libcurl; the
// reply.
#include "components/mailbox/auth/token_endpoint.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "components/mailbox/auth/client_assertion.h"
#include "components/mailbox/net/curl_tls.h"
#include "components/mailbox/net/url.h"
#include "connector/contract.h"

namespace mailbox {
namespace oauth2 {
namespace {

// The reply is kept below this: a token endpoint answers a few kilobytes.
constexpr size_t kMaxReply = 256 * 1024;

size_t KeepReply(char* data, size_t size, size_t count, void* user) {
  std::string* reply = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (reply->size() + n > kMaxReply) return 0;
  reply->append(data, n);
  return n;
}

// ---- the form -----------------------------------------------------------------

// "name=value" with the value escaped, appended to a form that holds a
// secret: the escaped copy libcurl makes is wiped before it is freed.
void AddField(CURL* curl, const char* name, const std::string& value, std::string* form) {
  char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  if (!form->empty()) form->push_back('&');
  form->append(name);
  form->push_back('=');
  if (escaped) {
    form->append(escaped);
    explicit_bzero(escaped, strlen(escaped));
    curl_free(escaped);
  }
}

// The grant's form, with the client's secret or a fresh assertion; false
// with *why when neither can be had.
bool MakeForm(CURL* c, const OAuth2Settings& settings, const std::string& url,
              const std::string& scope, std::string* form, std::string* why) {
  form->reserve(16 * 1024);
  AddField(c, "grant_type", "client_credentials", form);
  AddField(c, "client_id", settings.client_id, form);
  AddField(c, "scope", scope, form);
  if (settings.certificate_file.empty()) {
    Secret secret;
    if (!secret.Load(settings.secret_file, why)) return false;
    AddField(c, "client_secret", secret.c_str(), form);
    return true;
  }
  WipedText jwt;
  // The endpoint checks the assertion's times against its own clock: the
  // real time, never a clock the process was given to move (tests do).
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (!MakeClientAssertion(settings.certificate_file, settings.key_file, settings.client_id, url,
                           now, &jwt.get(), why)) {
    return false;
  }
  AddField(c, "client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer",
           form);
  AddField(c, "client_assertion", jwt.get(), form);
  return true;
}

// ---- the request ------------------------------------------------------------------

// Posts `form` to `url`; the answer's status into *status and its body
// into *reply. CURLE_OK, or libcurl's failure with *why.
CURLcode Post(CURL* c, const OAuth2Settings& settings, const std::string& url,
              const std::string& form, long* status, std::string* reply, std::string* why) {
  char error_buffer[CURL_ERROR_SIZE] = "";
  const long timeout = settings.timeout_seconds > 0 ? settings.timeout_seconds : 30;
  CurlOptions o(c);
  SetUpTls(&o, "https", settings.ca_file, error_buffer);
  o.Set(CURLOPT_URL, url.c_str())
      .Set(CURLOPT_CONNECTTIMEOUT, timeout)
      .Set(CURLOPT_TIMEOUT, timeout)
      .Set(CURLOPT_POST, 1L)
      .Set(CURLOPT_POSTFIELDS, form.c_str())
      .Set(CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()))
      .Set(CURLOPT_WRITEFUNCTION, KeepReply)
      .Set(CURLOPT_WRITEDATA, reply);
  if (!o.ok()) {
    *why = o.Problem();
    return o.code();
  }
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    *why = CurlReason(code, error_buffer);
    return code;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  return CURLE_OK;
}

// A character of a host name or address with its port; anything else
// (a path, a query, a blank) makes the setting no authority host.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':';
}

}  // namespace

std::string TokenUrl(const OAuth2Settings& settings) {
  if (!settings.token_url.empty()) return settings.token_url;
  const std::string host = AuthorityHost(settings.authority_host);
  if (settings.tenant.empty() || host.empty()) return std::string();
  return "https://" + host + "/" + PercentEncode(settings.tenant) + "/oauth2/v2.0/token";
}

std::string AuthorityHost(const std::string& setting) {
  if (setting.empty()) return kDefaultAuthorityHost;
  std::string host = setting;
  if (host.size() > 8 && host.compare(0, 8, "https://") == 0) host.erase(0, 8);
  if (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar)) return std::string();
  return host;
}

std::string DefaultScopeOf(const std::string& url) {
  Url parsed;
  if (!ParseUrl(url, &parsed) || parsed.host.empty()) return std::string();
  return parsed.scheme + "://" + parsed.host + (parsed.port.empty() ? "" : ":" + parsed.port) +
         "/.default";
}

bool ParseTokenReply(std::string_view body, Secret* token, int64_t* expires_in, std::string* why) {
  token->Assign("");
  *expires_in = 0;
  nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object()) {
    *why = "the reply is no JSON object";
    return false;
  }
  auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    std::string error = "no token in the reply";
    auto code = reply.find("error");
    if (code != reply.end() && code->is_string()) error = code->get<std::string>();
    auto text = reply.find("error_description");
    if (text != reply.end() && text->is_string()) {
      std::string line = text->get<std::string>();
      line = line.substr(0, line.find_first_of("\r\n"));
      if (line.size() > 300) line.resize(300);
      error += ": " + line;
    }
    *why = error;
    return false;
  }
  std::string& value = access->get_ref<std::string&>();
  token->Assign(value);
  explicit_bzero(&value[0], value.size());
  // Read as a double, so that no number a server sends overflows.
  double lifetime = 0;
  auto expires = reply.find("expires_in");
  if (expires != reply.end() && expires->is_number()) {
    lifetime = expires->get<double>();
  } else if (expires != reply.end() && expires->is_string()) {
    lifetime = std::strtod(expires->get<std::string>().c_str(), nullptr);
  }
  if (!(lifetime > 0)) lifetime = kDefaultTokenLifetime;  // none, no number, NaN, 0 or less
  lifetime = std::min<double>(std::max<double>(lifetime, kMinTokenLifetime), kMaxTokenLifetime);
  *expires_in = static_cast<int64_t>(lifetime);
  return true;
}

Result AskTokenEndpoint(const OAuth2Settings& settings, const std::string& url,
                        const std::string& scope, Secret* token, int64_t* expires_in) {
  StartCurl();
  const CurlHandle curl(curl_easy_init());
  if (!curl) return Result::Fail(connector::kConnectionFailed, "cannot start an HTTPS request");
  std::string why;
  WipedText form;
  if (!MakeForm(curl.get(), settings, url, scope, &form.get(), &why)) {
    return Result::Fail(connector::kCredentialsMissing, why);
  }
  long status = 0;
  WipedText reply;
  reply.get().reserve(kMaxReply);
  const CURLcode code = Post(curl.get(), settings, url, form.get(), &status, &reply.get(), &why);
  form.Wipe();
  if (code != CURLE_OK) {
    return Result::Fail(connector::kConnectionFailed,
                        "the token endpoint " + url + " cannot be reached: " + why);
  }
  std::string problem;
  const bool parsed = ParseTokenReply(reply.get(), token, expires_in, &problem);
  if (status == 200 && parsed) return Result::Ok();
  token->Assign("");
  // A grant refused is the operator's to mend (a secret revoked or expired,
  // a certificate not registered); a server error may pass by itself.
  return Result::Fail(
      status >= 400 && status < 500 ? connector::kCredentialsMissing : connector::kConnectionFailed,
      "the token endpoint " + url + " refused client " + settings.client_id + " (HTTP " +
          std::to_string(status) + "): " + problem);
}

}  // namespace oauth2
}  // namespace mailbox
