// What a store or transport logs in with: a password from a file, a bearer
// token from a file, or an OAuth2 token of the client-credentials grant,
// asked of a token endpoint with a client secret or a signed client
// assertion (a certificate and its key), kept in memory until shortly before
// it expires. IMAP, SMTP and Graph share one source per process.
//
// Secrets and tokens live in Secret buffers only: nothing here writes one to
// a log, to standard error or into an error text. Files that hold them are
// refused when others than their owner may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "components/mailbox/secret.h"

namespace mailbox {

struct OAuth2Settings {
  std::string tenant;          // fills the defaults of Microsoft's identity platform
  std::string token_url;       // empty: https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token
  std::string client_id;
  std::string scope;           // empty: the scope of the caller's service
  std::string secret_file;     // the client secret, or
  std::string certificate_file, key_file;  // a certificate (PEM) and its private key (PEM)
  std::string ca_file;         // the endpoint's CA, empty: the system's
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

}  // namespace mailbox
