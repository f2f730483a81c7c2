// The mailbox connector's settings: section "Mailbox" of the driver's
// settings file "Data\DRIVER.INI", read afresh at every call so that a
// changed file takes effect without a restart.
//
//   [Mailbox]
//   Inbox = mailbox\inbox              Maildir of received mail (new/ and cur/)
//   Badmail = mailbox\badmail          Maildir that MoveToBadmail moves mail into
//   OutputDirectory = mailbox\received where received bodies and attachments go
//   Outbox = mailbox\outbox            Maildir that sent mail is written into, or
//   SmtpUrl = smtp://mail.example.com:587   (smtps:// for TLS from the start)
//   SmtpUser = fax@example.com
//   SmtpPasswordFile = secrets\smtp-password   or  SmtpTokenFile = secrets\token
//   SmtpCaFile = certs\ca.pem           CA certificate for the server, optional
//   SmtpTimeout = 60                    seconds for one SMTP session, optional
//   Address = Fax Gateway <fax@example.com>   From of sent mail
//   Processed = mailbox\processed      Maildir delivered mail is kept in, optional
//   KeepProcessedDays = 7               days it is kept there
//   ClaimTimeout = 900                  seconds before a claim of a dead gateway lapses
//   MaxMailSize = 512                   megabytes of one received mail
//   MaxMimeDepth = 20                   multiparts and attached mail inside each other
//   MaxMimeParts = 1000                 parts of one received mail
//   SmimeCaFile = certs\smime-ca.pem    CAs S/MIME signatures are checked against
//   SmimeRequireVerified = yes          only mail whose signature verifies (default no)
//   SmimeCertificateFile = certs\fax.pem  SmimeKeyFile = secrets\fax.key   to decrypt
//
// A hosted mailbox instead of the Maildir:
//   Inbox = imaps://outlook.office365.com/INBOX   an IMAP folder (imap:// with STARTTLS)
//   Badmail = Badmail                  then a folder on the same server
//   ImapUser = fax@example.com
//   ImapPasswordFile = secrets\imap-password   or  ImapTokenFile = secrets\imap-token
//   ImapCaFile = certs\ca.pem  ImapTimeout = 60
// or Microsoft Graph, chosen by GraphUser for reading and sending:
//   GraphUser = fax@example.com        the mailbox: a user id or address
//   GraphUrl = https://graph.microsoft.com/v1.0   (national clouds, tests)
//   GraphFolder = inbox  GraphBadmailFolder = Badmail
//   GraphCaFile, GraphTimeout = 60, GraphMaxWait = 60 (seconds of Retry-After waited)
//   GraphTokenFile = secrets\graph-token      a token kept by another program, or OAuth2
// OAuth2 client credentials, shared by IMAP, SMTP and Graph when OAuth2ClientId
// is set and the protocol names no password or token file of its own:
//   OAuth2Tenant = contoso.onmicrosoft.com   fills Microsoft's token endpoint
//   OAuth2TokenUrl = https://login.example.com/token   instead of the tenant's
//   OAuth2ClientId = 00000000-0000-0000-0000-000000000000
//   OAuth2Scope = ...                  default: the service's own .default scope
//   OAuth2SecretFile = secrets\client-secret, or
//   OAuth2CertificateFile = certs\app.pem  with  OAuth2KeyFile = secrets\app.key
//   OAuth2CaFile = certs\ca.pem        the token endpoint's CA, optional
//
// Paths may be relative to the working directory and use either separator;
// they are resolved like the driver's own paths.
#pragma once

#include <cstdint>
#include <string>

#include "components/mailbox/auth/credentials.h"

namespace mailbox {

struct Settings {
  // Paths, resolved and made absolute; empty when not set.
  std::string inbox, badmail, output_directory, outbox;
  std::string smtp_password_file, smtp_token_file, smtp_ca_file;
  // Texts as written.
  std::string smtp_url, smtp_user, address;
  int smtp_timeout_seconds = 60;
  // The Maildir store's keeping: empty `processed` is the inbox's own
  // Maildir++ folder ".Processed".
  std::string processed;
  int keep_processed_days = 7;
  int claim_timeout_seconds = 900;
  // Bounds on one received mail; beyond them it is handed over as corrupt.
  int64_t max_mail_bytes = int64_t{512} << 20;
  int max_mime_depth = 20;
  int max_mime_parts = 1000;
  // S/MIME: the CAs signatures are checked against (empty: the system's),
  // whether only mail with a verified signature of its sender is taken in,
  // and the gateway's certificate and key that decrypt mail (paths).
  std::string smime_ca_file;
  bool smime_require_verified = false;
  std::string smime_certificate_file, smime_key_file;

  // IMAP, when `inbox` is an imap:// or imaps:// URL (then `badmail` is a
  // folder name as written, not a path).
  std::string imap_user;
  std::string imap_password_file, imap_token_file, imap_ca_file;  // paths
  int imap_timeout_seconds = 60;

  // Microsoft Graph, when `graph_user` is set.
  std::string graph_user, graph_url, graph_folder, graph_badmail_folder;
  std::string graph_ca_file, graph_token_file;  // paths
  int graph_timeout_seconds = 60;
  int graph_max_wait_seconds = 60;

  // The client-credentials grant: tenant, token_url, client_id and scope
  // as written, the files as paths.
  OAuth2Settings oauth2;
};

// True when the inbox is a folder on an IMAP server rather than a Maildir.
bool InboxIsImap(const Settings& settings);

Settings ReadSettings();

// A path setting resolved against the working directory and made absolute;
// "" stays "".
std::string AbsoluteSettingPath(const std::string& value);

}  // namespace mailbox
