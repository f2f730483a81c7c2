// The SMTP transport: sent mail handed to a server with libcurl, always over
// TLS: smtps:// from the first byte, smtp:// only after STARTTLS. The
// server's certificate is always verified, against SmtpCaFile when one is
// named. The login is a password or a bearer token (credentials.h).
//
// The transport keeps its libcurl handle for as long as it lives, so the
// next mail goes over the connection the last one left open, or at least
// resumes its TLS session; a kept connection the server closed meanwhile
// is replaced once, without a word.
//
// Nothing here writes a password or a token anywhere; what it explains comes
// from libcurl's fixed messages and the server's reply code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/auth/secret.h"
#include "components/mailbox/part_context.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/transports/transport.h"

namespace mailbox {

struct SmtpAccount {
  std::string url;      // smtp://host:port or smtps://host:port, no user or password in it
  std::string user;     // empty: no authentication
  std::string ca_file;  // empty: the system's CA store
  const Secret* password = nullptr;  // one of these two, or neither
  const Secret* token = nullptr;     // an OAuth2 bearer token (XOAUTH2 or OAUTHBEARER)
  int timeout_seconds = 60;
};

enum class SmtpStatus {
  kOk,
  kBadUrl,       // not smtp:// or smtps://, or credentials inside the URL
  kUnreachable,  // no connection, no TLS, or a certificate that does not verify
  kLoginDenied,  // the server refused the credentials
  kRejected,     // connected (and logged in), but the server refused the mail or the session
};

// Connects, starts TLS and logs in, then leaves, on a connection of its own.
// With `answer`, the server's last refusal in its own words
// ("535 5.7.139 Authentication unsuccessful, ...").
SmtpStatus SmtpCheck(const SmtpAccount& account, std::string* why, std::string* answer = nullptr);

// The transport of the settings' SmtpUrl, SmtpCaFile and SmtpTimeout. With
// SmtpUser it logs in with SmtpTokenFile, else SmtpPasswordFile, else a
// token of the OAuth2 client-credentials grant when OAuth2ClientId is set.
// Check answers kOk, kConnectionFailed (the server unreachable, its
// certificate or the login refused) or kCredentialsMissing (no usable
// secret); Send those, or kSendFailed when the server refused the mail.
std::unique_ptr<Transport> MakeSmtpTransport(const Settings& settings, const PartContext& context);

}  // namespace mailbox
