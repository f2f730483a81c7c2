#include "components/mailbox/settings_table.h"

#include "platform/text.h"

namespace mailbox {
namespace {

using K = KeyKind;
using P = Part;
using S = Settings;
using O = OAuth2Settings;

constexpr PartInfo kParts[] = {
    {P::kReceived, "received", "Received mail"},
    {P::kMaildirInbox, "maildir", "A Maildir inbox"},
    {P::kLimits, "limits", "Bounds on a received mail"},
    {P::kSmime, "smime", "S/MIME signed and encrypted mail"},
    {P::kImap, "imap", "An IMAP inbox"},
    {P::kGraph, "graph", "A mailbox through Microsoft Graph"},
    {P::kSent, "sent", "Sent mail"},
    {P::kSmtp, "smtp", "An SMTP server"},
    {P::kOAuth2, "oauth2", "OAuth2 client credentials"},
};

// Rows in the order of their part, as the manual page lists them.
const SettingKey kKeys[] = {
    {"Inbox", K::kMailbox, P::kReceived, &S::inbox,
     "The Maildir received mail is read from, or a folder of an IMAP server "
     "(imaps://host[:port]/FOLDER or imap://host[:port]/FOLDER); required unless GraphUser is set"},
    {"Badmail",
     K::kMailbox,
     P::kReceived,
     &S::badmail,
     "The Maildir mail the driver rejects is moved into; with an IMAP inbox, a folder on the "
     "same server",
     {},
     "Badmail, with an IMAP inbox",
     true},
    {"OutputDirectory", K::kFolder, P::kReceived, &S::output_directory,
     "Where each received mail's body and attachments are written, one folder per mail, for the "
     "driver to take in; required"},

    {"Processed",
     K::kMaildir,
     P::kMaildirInbox,
     &S::processed,
     "The Maildir delivered mail is kept in",
     {},
     "the inbox's own folder .Processed",
     true},
    {"KeepProcessedDays",
     K::kNumber,
     P::kMaildirInbox,
     &S::keep_processed_days,
     "Days delivered mail is kept before it is removed",
     {7, 0}},
    {"ClaimTimeout",
     K::kNumber,
     P::kMaildirInbox,
     &S::claim_timeout_seconds,
     "Seconds after which a mail claimed by a gateway that never finished with it waits again",
     {900, 1}},

    {"MaxMailSize",
     K::kMegabytes,
     P::kLimits,
     &S::max_mail_bytes,
     "Megabytes of one received mail; a bigger mail goes to badmail",
     {512, 1}},
    {"MaxMimeDepth",
     K::kNumber,
     P::kLimits,
     &S::max_mime_depth,
     "How deep multiparts and attached mail may nest",
     {20, 1}},
    {"MaxMimeParts",
     K::kNumber,
     P::kLimits,
     &S::max_mime_parts,
     "MIME parts of one received mail",
     {1000, 1}},

    {"SmimeCaFile",
     K::kFile,
     P::kSmime,
     &S::smime_ca_file,
     "CA certificates (PEM) S/MIME signatures of received mail are checked against, instead of "
     "the system's",
     {},
     "the system's CAs"},
    {"SmimeRequireVerified",
     K::kYesNo,
     P::kSmime,
     &S::smime_require_verified,
     "yes takes in only mail whose S/MIME signature is verified; other mail goes to badmail",
     {},
     "no"},
    {"SmimeCertificateFile", K::kFile, P::kSmime, &S::smime_certificate_file,
     "The gateway's certificate (PEM); with SmimeKeyFile, mail encrypted for it is decrypted"},
    {"SmimeKeyFile", K::kSecretFile, P::kSmime, &S::smime_key_file,
     "The private key (PEM, unencrypted) of SmimeCertificateFile"},

    {"ImapUser", K::kText, P::kImap, &S::imap_user,
     "The mailbox to log in as; required with an IMAP inbox"},
    {"ImapPasswordFile", K::kSecretFile, P::kImap, &S::imap_password_file,
     "A file whose first line is the IMAP password"},
    {"ImapTokenFile", K::kSecretFile, P::kImap, &S::imap_token_file,
     "A file whose first line is an OAuth2 bearer token for IMAP; wins over ImapPasswordFile"},
    {"ImapCaFile", K::kFile, P::kImap, &S::imap_ca_file,
     "A CA certificate (PEM) the IMAP server's certificate is checked against instead of the "
     "system's"},
    {"ImapTimeout",
     K::kNumber,
     P::kImap,
     &S::imap_timeout_seconds,
     "Seconds for the login or one IMAP command, a whole deadline",
     {60, 1}},
    {"ImapIdleRenewal",
     K::kNumber,
     P::kImap,
     &S::imap_idle_renewal_minutes,
     "Minutes after which the IDLE a watching poll waits in is ended and begun again, at most 29",
     {10, 1}},
    {"ImapClaimFolder",
     K::kText,
     P::kImap,
     &S::imap_claim_folder,
     "The folder this gateway moves a mail into before it takes it, when the server offers MOVE "
     "and UIDPLUS; every gateway's claim folder lies under one parent folder",
     {},
     "Claims/HOST (HOST the host name, / the server's separator)"},
    {"ImapClaims",
     K::kText,
     P::kImap,
     &S::imap_claims,
     "no takes each mail as it is listed, without a claim, at least once: for one gateway alone "
     "on the mailbox",
     {},
     "yes"},
    {"ImapMaxBackoff",
     K::kNumber,
     P::kImap,
     &S::imap_max_backoff_seconds,
     "The longest wait in seconds when the IMAP server says it throttles the gateway",
     {300, 1}},

    {"GraphUser", K::kText, P::kGraph, &S::graph_user,
     "A mailbox reached through Microsoft Graph, its address or user id; when set, received "
     "mail is read and sent mail goes there"},
    {"GraphUrl",
     K::kUrl,
     P::kGraph,
     &S::graph_url,
     "Graph's base URL (https only)",
     {},
     "https://graph.microsoft.com/v1.0"},
    {"GraphFolder",
     K::kText,
     P::kGraph,
     &S::graph_folder,
     "The folder mail is read from, a well-known name or a folder id",
     {},
     "inbox"},
    {"GraphBadmailFolder",
     K::kText,
     P::kGraph,
     &S::graph_badmail_folder,
     "The display name of the top-level folder badmail goes to, made when missing",
     {},
     "Badmail"},
    {"GraphProcessedFolder",
     K::kText,
     P::kGraph,
     &S::graph_processed_folder,
     "The display name of the top-level folder delivered mail is kept in, made when missing",
     {},
     "Processed"},
    {"GraphClaimFolder",
     K::kText,
     P::kGraph,
     &S::graph_claim_folder,
     "The display name of this gateway's claim folder, inside the top-level folder Claims",
     {},
     "the host name"},
    {"GraphCaFile", K::kFile, P::kGraph, &S::graph_ca_file,
     "A CA certificate (PEM) Graph's certificate is checked against instead of the system's"},
    {"GraphTokenFile", K::kSecretFile, P::kGraph, &S::graph_token_file,
     "A file whose first line is a bearer token for Graph; without it, the OAuth2 client's token"},
    {"GraphTimeout",
     K::kNumber,
     P::kGraph,
     &S::graph_timeout_seconds,
     "Seconds for one exchange with Graph from start to end",
     {60, 1}},
    {"GraphMaxWait",
     K::kNumber,
     P::kGraph,
     &S::graph_max_wait_seconds,
     "The most seconds one Graph call waits, in all, before it tries again after a passing "
     "failure",
     {60, 0}},
    {"GraphDeltaSeconds",
     K::kNumber,
     P::kGraph,
     &S::graph_delta_seconds,
     "Seconds between two looks of the delta query while poll --watch waits; 0 waits out the "
     "interval instead",
     {5, 0}},

    {"Address", K::kText, P::kSent, &S::address,
     "The mailbox's own address, the From of sent mail"},
    {"Outbox",
     K::kMaildir,
     P::kSent,
     &S::outbox,
     "The Maildir sent mail is written into when SmtpUrl is not set",
     {},
     "",
     true},
    {"NotifySender",
     K::kYesNo,
     P::kSent,
     &S::notify_sender,
     "yes sends the sender of a mail that goes to badmail a short mail saying why, through the "
     "transport sent mail takes",
     {},
     "no"},
    {"NotifyPerHour",
     K::kNumber,
     P::kSent,
     &S::notify_per_hour,
     "The most notices that go to one sender within an hour",
     {3, 1}},

    {"SmtpUrl", K::kUrl, P::kSmtp, &S::smtp_url,
     "smtp://host:587 (STARTTLS, required) or smtps://host:465 (TLS from the start), with no "
     "user or password in it"},
    {"SmtpUser", K::kText, P::kSmtp, &S::smtp_user,
     "The login name on the SMTP server; without it no login is made"},
    {"SmtpPasswordFile", K::kSecretFile, P::kSmtp, &S::smtp_password_file,
     "A file whose first line is the SMTP password"},
    {"SmtpTokenFile", K::kSecretFile, P::kSmtp, &S::smtp_token_file,
     "A file whose first line is an OAuth2 bearer token for SMTP; wins over SmtpPasswordFile"},
    {"SmtpCaFile", K::kFile, P::kSmtp, &S::smtp_ca_file,
     "A CA certificate (PEM) the SMTP server's certificate is checked against instead of the "
     "system's"},
    {"SmtpTimeout",
     K::kNumber,
     P::kSmtp,
     &S::smtp_timeout_seconds,
     "Seconds for one SMTP session",
     {60, 1}},

    {"OAuth2Tenant", K::kText, P::kOAuth2, &O::tenant,
     "The Microsoft Entra ID tenant (its domain or ID), which names the token endpoint"},
    {"OAuth2AuthorityHost",
     K::kText,
     P::kOAuth2,
     &O::authority_host,
     "The sign-in host of the tenant's cloud, which names the token endpoint with OAuth2Tenant",
     {},
     "login.microsoftonline.com"},
    {"OAuth2TokenUrl", K::kUrl, P::kOAuth2, &O::token_url,
     "Any OAuth2 token endpoint, instead of the tenant's"},
    {"OAuth2ClientId", K::kText, P::kOAuth2, &O::client_id,
     "The application (client) ID of the client-credentials grant"},
    {"OAuth2Scope",
     K::kText,
     P::kOAuth2,
     &O::scope,
     "The scope a token is asked for",
     {},
     "the service's own .default scope"},
    {"OAuth2SecretFile", K::kSecretFile, P::kOAuth2, &O::secret_file,
     "A file whose first line is the client secret"},
    {"OAuth2SecretExpires", K::kText, P::kOAuth2, &O::secret_expires,
     "The client secret's expiry date (YYYY-MM-DD) as the portal shows it; the check warns from "
     "30 days before and fails from 14"},
    {"OAuth2CertificateFile", K::kFile, P::kOAuth2, &O::certificate_file,
     "The application's certificate (PEM); with OAuth2KeyFile it signs a client assertion, and "
     "wins over OAuth2SecretFile"},
    {"OAuth2KeyFile", K::kSecretFile, P::kOAuth2, &O::key_file,
     "The certificate's RSA private key (PEM)"},
    {"OAuth2CaFile", K::kFile, P::kOAuth2, &O::ca_file,
     "A CA certificate (PEM) the token endpoint's certificate is checked against instead of the "
     "system's"},
};

}  // namespace

const SettingKey* SettingKeys(size_t* count) {
  *count = sizeof kKeys / sizeof kKeys[0];
  return kKeys;
}

const PartInfo* Parts(size_t* count) {
  *count = sizeof kParts / sizeof kParts[0];
  return kParts;
}

const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& key : kKeys) {
    if (platform::EqualsIgnoringCase(key.name, name)) return &key;
  }
  return nullptr;
}

std::string* TextSlot(const SettingKey& key, Settings* settings) {
  if (key.slot.text) return &(settings->*key.slot.text);
  if (key.slot.oauth2) return &(settings->oauth2.*key.slot.oauth2);
  return nullptr;
}

const std::string* TextSlot(const SettingKey& key, const Settings& settings) {
  if (key.slot.text) return &(settings.*key.slot.text);
  if (key.slot.oauth2) return &(settings.oauth2.*key.slot.oauth2);
  return nullptr;
}

}  // namespace mailbox
