#include "components/mailbox/settings_keys.h"

namespace mailbox {

namespace {

constexpr KnownKey kKeys[] = {
    {"Inbox", KeyKind::kMaildir, true},
    {"Badmail", KeyKind::kMaildir, false},
    {"OutputDirectory", KeyKind::kFolder, true},
    {"Outbox", KeyKind::kMaildir, false},
    {"SmtpUrl", KeyKind::kUrl, false},
    {"SmtpUser", KeyKind::kText, false},
    {"SmtpPasswordFile", KeyKind::kSecretFile, true},
    {"SmtpTokenFile", KeyKind::kSecretFile, true},
    {"SmtpCaFile", KeyKind::kFile, true},
    {"SmtpTimeout", KeyKind::kText, false},
    {"Address", KeyKind::kText, false},
    {"Processed", KeyKind::kMaildir, false},
    {"KeepProcessedDays", KeyKind::kText, false},
    {"ClaimTimeout", KeyKind::kText, false},
    {"MaxMailSize", KeyKind::kText, false},
    {"MaxMimeDepth", KeyKind::kText, false},
    {"MaxMimeParts", KeyKind::kText, false},
    {"ImapUser", KeyKind::kText, false},
    {"ImapPasswordFile", KeyKind::kSecretFile, true},
    {"ImapTokenFile", KeyKind::kSecretFile, true},
    {"ImapCaFile", KeyKind::kFile, true},
    {"ImapTimeout", KeyKind::kText, false},
    {"GraphUser", KeyKind::kText, false},
    {"GraphUrl", KeyKind::kUrl, false},
    {"GraphFolder", KeyKind::kText, false},
    {"GraphBadmailFolder", KeyKind::kText, false},
    {"GraphCaFile", KeyKind::kFile, true},
    {"GraphTokenFile", KeyKind::kSecretFile, true},
    {"GraphTimeout", KeyKind::kText, false},
    {"GraphMaxWait", KeyKind::kText, false},
    {"OAuth2Tenant", KeyKind::kText, false},
    {"OAuth2TokenUrl", KeyKind::kUrl, false},
    {"OAuth2ClientId", KeyKind::kText, false},
    {"OAuth2Scope", KeyKind::kText, false},
    {"OAuth2SecretFile", KeyKind::kSecretFile, true},
    {"OAuth2CertificateFile", KeyKind::kFile, true},
    {"OAuth2KeyFile", KeyKind::kSecretFile, true},
    {"OAuth2CaFile", KeyKind::kFile, true},
    {"SmimeCaFile", KeyKind::kFile, true},
    {"SmimeRequireVerified", KeyKind::kText, false},
    {"SmimeCertificateFile", KeyKind::kFile, true},
    {"SmimeKeyFile", KeyKind::kSecretFile, true},
};

}  // namespace

const KnownKey* MailboxKeys(size_t* count) {
  *count = sizeof kKeys / sizeof kKeys[0];
  return kKeys;
}

}  // namespace mailbox
