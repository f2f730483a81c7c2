// The OAuth2 token endpoint of the client-credentials grant: where it is,
// the one request that asks it for a token (with a client secret or a
// signed client assertion), and its reply read.
//
// Whatever holds a secret (the client secret, the form posted, the reply)
// is wiped before its memory is given back; no reason given here holds one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/mailbox/auth/secret.h"
#include "components/mailbox/result.h"

namespace mailbox {

// The sign-in host of Microsoft's global cloud; a national cloud has its own
// (login.microsoftonline.us, login.partner.microsoftonline.cn).
constexpr char kDefaultAuthorityHost[] = "login.microsoftonline.com";

struct OAuth2Settings {
  std::string tenant;          // fills the defaults of Microsoft's identity platform
  std::string authority_host;  // the tenant's sign-in host; empty: kDefaultAuthorityHost
  std::string token_url;       // empty: https://{authority_host}/{tenant}/oauth2/v2.0/token
  std::string client_id;
  std::string scope;                       // empty: the scope of the caller's service
  std::string secret_file;                 // the client secret, or
  std::string secret_expires;              // the secret's expiry date, YYYY-MM-DD; empty: unknown
  std::string certificate_file, key_file;  // a certificate (PEM) and its private key (PEM)
  std::string ca_file;                     // the endpoint's CA, empty: the system's
  int timeout_seconds = 30;
};

namespace oauth2 {

// The token endpoint the settings name: token_url as written, else
// Microsoft's v2.0 endpoint of the tenant at the authority host (the
// tenant one path segment, percent-encoded); empty when neither is given,
// or the authority host is none AuthorityHost takes.
//   tenant "contoso.onmicrosoft.com" ->
//       "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token"
//   the same with authority host "login.microsoftonline.us" ->
//       "https://login.microsoftonline.us/contoso.onmicrosoft.com/oauth2/v2.0/token"
std::string TokenUrl(const OAuth2Settings& settings);

// The authority host as the token URL uses it: a host name or address with
// an optional port, written bare or as an https URL with nothing after the
// host; kDefaultAuthorityHost when the setting is empty; empty when it is
// anything else.
//   "" -> "login.microsoftonline.com"
//   "login.microsoftonline.us", "https://login.microsoftonline.us/" -> "login.microsoftonline.us"
//   "127.0.0.1:8443" -> "127.0.0.1:8443"
//   "http://login.example", "login.example/tenant", "a b" -> ""
std::string AuthorityHost(const std::string& setting);

// The ".default" scope of the service at `url`: its scheme, host and port,
// so that a national cloud's Graph gets tokens for its own resource.
// Empty for a text that is no URL.
//   "https://graph.microsoft.com/v1.0"  -> "https://graph.microsoft.com/.default"
//   "https://graph.microsoft.us/v1.0/"  -> "https://graph.microsoft.us/.default"
//   "https://127.0.0.1:8443/v1.0"       -> "https://127.0.0.1:8443/.default"
std::string DefaultScopeOf(const std::string& url);

// What a token's lifetime is taken to be: the reply's "expires_in" (a
// number or a text) in whole seconds, from one second to a day; 3600 s when
// the reply names none or names none that can be true (0 or less, no
// number). So neither a lifetime of 10^10 s (which overflowed the clock)
// nor one of 0 makes every call ask for a new token, while a short one that
// the server means is kept to.
constexpr int64_t kDefaultTokenLifetime = 3600;
constexpr int64_t kMinTokenLifetime = 1;
constexpr int64_t kMaxTokenLifetime = 24 * 3600;

// Reads the endpoint's reply: the token into *token and its lifetime in
// seconds into *expires_in (bounded as above). False with *why (the
// endpoint's error code and description) otherwise.
bool ParseTokenReply(std::string_view body, Secret* token, int64_t* expires_in, std::string* why);

// Asks the endpoint at `url` for a token of `scope` with the settings'
// client secret or assertion. kOk with *token and *expires_in;
// kCredentialsMissing when the grant was refused or its secret cannot be
// used (the operator's to mend); kConnectionFailed when the endpoint cannot
// be reached or fails by itself (5xx).
Result AskTokenEndpoint(const OAuth2Settings& settings, const std::string& url,
                        const std::string& scope, Secret* token, int64_t* expires_in);

}  // namespace oauth2
}  // namespace mailbox
