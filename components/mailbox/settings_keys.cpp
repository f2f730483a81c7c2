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
};

}  // namespace

const KnownKey* MailboxKeys(size_t* count) {
  *count = sizeof kKeys / sizeof kKeys[0];
  return kKeys;
}

}  // namespace mailbox
