// What a store or transport logs in with: a password from a file, a bearer
// token from a file, or an OAuth2 token of the client-credentials grant
// (token_endpoint.h), kept in a TokenCache (token_cache.h) until shortly
// before it expires.
//
// Secrets and tokens live in Secret buffers only: nothing here writes one to
// a log, to standard error or into a reason. Files that hold them are read
// as ReadSecretFile (secret.h) judges them: refused when they are links,
// not this user's, or open to others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "components/mailbox/auth/secret.h"
#include "components/mailbox/auth/token_cache.h"
#include "components/mailbox/auth/token_endpoint.h"
#include "components/mailbox/result.h"

namespace mailbox {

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
  // kConnectionFailed (the endpoint cannot be reached), with the reason.
  virtual Result Get(Login* login) = 0;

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
// else `default_scope` (kOutlookScope for IMAP and SMTP), kept in `tokens`:
// sources made with the same endpoint, client, scope and secret and one
// cache share one token. A source given no cache keeps one of its own.
std::unique_ptr<CredentialSource> MakeCredentialSource(
    const OAuth2Settings& settings, std::string user, std::string default_scope = kOutlookScope,
    std::shared_ptr<TokenCache> tokens = nullptr);

// The source a protocol's own settings pick: its token file when one is
// named, else its password file, else the client-credentials grant when
// `oauth2` names a client. Null when none of them is set.
std::unique_ptr<CredentialSource> ChooseCredentialSource(
    const std::string& user, const std::string& password_file, const std::string& token_file,
    const OAuth2Settings& oauth2, std::string default_scope = kOutlookScope,
    std::shared_ptr<TokenCache> tokens = nullptr);

// A source that gives no login and says `why` (a setting that is missing).
std::unique_ptr<CredentialSource> MakeMissingSource(std::string why);

}  // namespace mailbox
