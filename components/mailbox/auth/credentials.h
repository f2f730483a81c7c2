// What a store or transport logs in with: a password from a file, a bearer
// token from a file, or an OAuth2 token of the client-credentials grant,
// asked of a token endpoint with a client secret or a signed client
// assertion (a certificate and its key), kept in memory until shortly before
// it expires. IMAP, SMTP and Graph share one source per process.
//
// Secrets and tokens live in Secret buffers only: nothing here writes one to
// a log, to standard error or into an error text. Files that hold them are
// read as ReadSecretFile (secret.h) judges them: refused when they are links,
// not this user's, or open to others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "components/mailbox/auth/secret.h"

namespace mailbox {

struct OAuth2Settings {
  std::string tenant;     // fills the defaults of Microsoft's identity platform
  std::string token_url;  // empty: https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token
  std::string client_id;
  std::string scope;                       // empty: the scope of the caller's service
  std::string secret_file;                 // the client secret, or
  std::string certificate_file, key_file;  // a certificate (PEM) and its private key (PEM)
  std::string ca_file;                     // the endpoint's CA, empty: the system's
  int timeout_seconds = 30;
};

enum class LoginKind { kNone, kPassword, kBearer };

// What to log in with now. `secret` points into the source and stays valid
// until the source's next call.
struct Login {
  LoginKind kind = LoginKind::kNone;
  std::string user;
  const Secret* secret = nullptr;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;

  // The login to use now, asking the token endpoint when no cached token is
  // good for a while yet. kOk, kCredentialsMissing (no or unreadable secret,
  // a secret file others may read, a grant the endpoint refused) or
  // kConnectionFailed (the endpoint cannot be reached).
  virtual int32_t Get(Login* login) = 0;

  // The server refused the token Get gave: the next Get asks for a new one.
  // A password or token file is read again instead.
  virtual void Refused() = 0;
};

// The scope of IMAP and SMTP at Exchange Online, used when OAuth2Settings
// names none.
constexpr char kOutlookScope[] = "https://outlook.office365.com/.default";

// A password read from its file at every Get (AUTH PLAIN or LOGIN).
std::unique_ptr<CredentialSource> MakePasswordSource(std::string user, std::string password_file);
// A bearer token read from its file at every Get (XOAUTH2 or OAUTHBEARER).
std::unique_ptr<CredentialSource> MakeTokenFileSource(std::string user, std::string token_file);
// Tokens of the client-credentials grant for `user`, with settings.scope,
// else `default_scope` (kOutlookScope for IMAP and SMTP). Sources made with
// the same endpoint, client, scope and secret share one cached token in the
// process, so a source made afresh at every call asks the endpoint no more
// often than one kept.
std::unique_ptr<CredentialSource> MakeCredentialSource(const OAuth2Settings& settings,
                                                       std::string user,
                                                       std::string default_scope = kOutlookScope);

// The source a protocol's own settings pick: its token file when one is
// named, else its password file, else the client-credentials grant when
// `oauth2` names a client. Null when none of them is set.
std::unique_ptr<CredentialSource> ChooseCredentialSource(const std::string& user,
                                                         const std::string& password_file,
                                                         const std::string& token_file,
                                                         const OAuth2Settings& oauth2,
                                                         std::string default_scope = kOutlookScope);

// A source that gives no login and tells `why` (a setting that is missing).
std::unique_ptr<CredentialSource> MakeMissingSource(std::string why);

// Pieces of the grant, for tests.
namespace oauth2 {

// The token endpoint the settings name: token_url, else Microsoft's v2.0
// endpoint of the tenant; empty when neither is given.
std::string TokenUrl(const OAuth2Settings& settings);

// The signed client assertion (a JWT, RS256) for `client_id` at `audience`
// (the token endpoint), valid from `now` for ten minutes, with the
// certificate's SHA-1 thumbprint as "x5t" (and its SHA-256 as "x5t#S256") in
// the header. False with *why when the certificate or key cannot be used.
bool MakeClientAssertion(const std::string& certificate_file, const std::string& key_file,
                         const std::string& client_id, const std::string& audience, int64_t now,
                         std::string* jwt, std::string* why);

std::string Base64Url(std::string_view bytes);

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

// Forgets every cached token of the process (for tests).
void ForgetCachedTokens();

// The clock the cache tells a token's age by, for tests that would otherwise
// wait for a token to run out; an empty function restores the steady clock.
void SetTokenClock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace oauth2

}  // namespace mailbox
