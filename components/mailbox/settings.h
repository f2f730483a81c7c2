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
//
// Paths may be relative to the working directory and use either separator;
// they are resolved like the driver's own paths.
#pragma once

#include <cstdint>
#include <string>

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
};

Settings ReadSettings();

// A path setting resolved against the working directory and made absolute;
// "" stays "".
std::string AbsoluteSettingPath(const std::string& value);

}  // namespace mailbox
