// The mailbox connector's settings: section "Mailbox" of the driver's
// settings file "Data\DRIVER.INI", read afresh at every call so that a
// changed file takes effect without a restart.
//
//   [Mailbox]
//   Inbox = mailbox\inbox
//   OutputDirectory = mailbox\received
//   SmtpUrl = smtp://mail.example.com:587
//
// Which keys there are, what each takes and where it is stored here is the
// settings table's to say (settings_table.h), and nowhere else: it drives
// the reading, the set-up check and the manual page. Paths may be relative
// to the working directory and use either separator; they are resolved like
// the driver's own paths.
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
  // The notice to the sender of a mail that goes to badmail: whether one
  // is sent, and how many at most go to one sender within an hour.
  bool notify_sender = false;
  int notify_per_hour = 3;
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
  // whether only verified mail is taken in, the gateway's certificate and
  // key for encrypted mail (paths).
  std::string smime_ca_file;
  bool smime_require_verified = false;
  std::string smime_certificate_file, smime_key_file;

  // IMAP, when `inbox` is an imap:// or imaps:// URL (then `badmail` is a
  // folder name as written, not a path).
  std::string imap_user;
  std::string imap_password_file, imap_token_file, imap_ca_file;  // paths
  int imap_timeout_seconds = 60;
  int imap_idle_renewal_minutes = 10;
  // This gateway's claim folder on the server; empty: Claims, the server's
  // separator, the host name. Claims are made unless `imap_claims` is "no".
  std::string imap_claim_folder, imap_claims;
  // The longest wait a throttled server's suggestion is followed for.
  int imap_max_backoff_seconds = 300;

  // Microsoft Graph, when `graph_user` is set.
  std::string graph_user, graph_url, graph_folder, graph_badmail_folder;
  // Display names; empty: "Processed", and the host name.
  std::string graph_processed_folder, graph_claim_folder;
  std::string graph_ca_file, graph_token_file;  // paths
  int graph_timeout_seconds = 60;
  int graph_max_wait_seconds = 60;
  int graph_delta_seconds = 5;  // 0: `poll --watch` is not told of new mail

  // The client-credentials grant: tenant, token_url, client_id and scope
  // as written, the files as paths.
  OAuth2Settings oauth2;
};

// True when the inbox is a folder on an IMAP server rather than a Maildir.
bool InboxIsImap(const Settings& settings);

// The settings file's text; empty when it cannot be read.
std::string ReadSettingsText();

// The section's keys read from a settings file's text by the table: a key
// that is missing (or a number below its least) takes the table's default.
Settings SettingsFromText(const std::string& text);

// SettingsFromText(ReadSettingsText()).
Settings ReadSettings();

// A path setting resolved against the working directory and made absolute;
// "" stays "".
std::string AbsoluteSettingPath(const std::string& value);

}  // namespace mailbox
