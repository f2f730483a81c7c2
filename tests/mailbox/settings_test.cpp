// The settings table read into Settings: every key lands in a member of its
// own, numbers keep their bounds, paths are resolved and an IMAP inbox's
// folders stay as written.
#include "components/mailbox/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "components/mailbox/settings_table.h"
#include "platform/files.h"

namespace mailbox {
namespace {

const SettingKey* Keys(size_t* count) { return SettingKeys(count); }

bool IsNumber(const SettingKey& key) {
  return key.kind == KeyKind::kNumber || key.kind == KeyKind::kMegabytes;
}

int64_t NumberOf(const SettingKey& key, const Settings& s) {
  return key.kind == KeyKind::kNumber ? s.*key.slot.number : s.*key.slot.bytes;
}

// Each key set to a value no other key has: each must come back from its
// own member, so two rows that store into one member (a copied row) show.
TEST(SettingsTable, EveryKeyIsReadIntoAMemberOfItsOwn) {
  size_t count = 0;
  const SettingKey* keys = Keys(&count);
  std::string text = "[Mailbox]\r\n";
  for (size_t i = 0; i < count; ++i) {
    text += std::string(keys[i].name) + "=" +
            (IsNumber(keys[i]) ? std::to_string(100 + i) : "value" + std::to_string(i)) + "\r\n";
  }
  Settings s = SettingsFromText(text);
  std::set<const void*> slots;
  Settings probe;
  for (size_t i = 0; i < count; ++i) {
    const SettingKey& key = keys[i];
    SCOPED_TRACE(key.name);
    if (key.kind == KeyKind::kYesNo) {
      EXPECT_FALSE(s.*key.slot.yes_no);  // "valueN" is not yes
      slots.insert(&(probe.*key.slot.yes_no));
      continue;
    }
    if (IsNumber(key)) {
      const int64_t want = key.kind == KeyKind::kMegabytes
                               ? int64_t{100 + static_cast<int>(i)} << 20
                               : 100 + static_cast<int>(i);
      EXPECT_EQ(NumberOf(key, s), want);
      slots.insert(key.kind == KeyKind::kNumber
                       ? static_cast<const void*>(&(probe.*key.slot.number))
                       : &(probe.*key.slot.bytes));
      continue;
    }
    const std::string value = "value" + std::to_string(i);
    const bool path = key.kind != KeyKind::kText && key.kind != KeyKind::kUrl;
    EXPECT_EQ(*TextSlot(key, &s), path ? AbsoluteSettingPath(value) : value);
    slots.insert(TextSlot(key, &probe));
  }
  EXPECT_EQ(slots.size(), count);
}

// An empty section gives what a Settings made in code holds: the table's
// fallbacks and the struct's own defaults are one.
TEST(SettingsTable, MissingKeysGiveTheDefaultsOfSettings) {
  Settings read = SettingsFromText("");
  const Settings made;
  size_t count = 0;
  const SettingKey* keys = Keys(&count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(keys[i].name);
    if (IsNumber(keys[i])) {
      EXPECT_EQ(NumberOf(keys[i], read), NumberOf(keys[i], made));
    } else if (keys[i].kind == KeyKind::kYesNo) {
      EXPECT_EQ(read.*keys[i].slot.yes_no, made.*keys[i].slot.yes_no);
    } else {
      EXPECT_EQ(*TextSlot(keys[i], &read), "");
    }
  }
}

// A yes-or-no key is true for "yes" alone, in any case: a value that may
// refuse mail is not switched on by a typing slip.
TEST(SettingsTable, YesNoKeysAreTrueForYesAlone) {
  const struct {
    const char* value;
    bool want;
  } rows[] = {{"yes", true}, {"YES", true},   {" Yes ", true}, {"no", false},
              {"1", false},  {"true", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const Settings s =
        SettingsFromText(std::string("[Mailbox]\r\nSmimeRequireVerified=") + row.value + "\r\n");
    EXPECT_EQ(s.smime_require_verified, row.want);
  }
}

TEST(SettingsTable, HowValuesAreRead) {
  const std::string cwd = platform::CurrentDirectory();
  const struct {
    const char* line;
    std::string Settings::*text;
    int Settings::*number;
    std::string want_text;
    int want_number;
  } rows[] = {
      {"SmtpTimeout=0", nullptr, &Settings::smtp_timeout_seconds, "", 60},  // below its least
      {"SmtpTimeout=x", nullptr, &Settings::smtp_timeout_seconds, "", 60},  // no number is 0
      {"SmtpTimeout= 45s", nullptr, &Settings::smtp_timeout_seconds, "", 45},
      {"KeepProcessedDays=0", nullptr, &Settings::keep_processed_days, "", 0},
      {"KeepProcessedDays=-1", nullptr, &Settings::keep_processed_days, "", 7},
      {"GraphMaxWait=0", nullptr, &Settings::graph_max_wait_seconds, "", 0},
      {"smtpurl = \"smtp://a:587\" ", &Settings::smtp_url, nullptr, "smtp://a:587", 0},
      {"Outbox=mail\\out\\", &Settings::outbox, nullptr, cwd + "/mail/out", 0},
      {"Outbox=/srv/out//", &Settings::outbox, nullptr, "/srv/out", 0},
      {"Badmail=bad", &Settings::badmail, nullptr, cwd + "/bad", 0},  // beside a Maildir inbox
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const Settings s = SettingsFromText(std::string("[Mailbox]\r\n") + row.line + "\r\n");
    if (row.text) {
      EXPECT_EQ(s.*row.text, row.want_text);
    }
    if (row.number) {
      EXPECT_EQ(s.*row.number, row.want_number);
    }
  }
  const Settings big = SettingsFromText("[Mailbox]\r\nMaxMailSize=3\r\n");
  EXPECT_EQ(big.max_mail_bytes, int64_t{3} << 20);
}

// With an inbox on a server, Inbox is its URL and Badmail a folder there.
TEST(SettingsTable, AnImapInboxKeepsItsFoldersAsWritten) {
  const Settings s =
      SettingsFromText("[Mailbox]\r\nInbox=imaps://h/Fax\r\nBadmail=Fax/Échecs\r\nOutbox=out\r\n");
  EXPECT_TRUE(InboxIsImap(s));
  EXPECT_EQ(s.inbox, "imaps://h/Fax");
  EXPECT_EQ(s.badmail, "Fax/Échecs");
  EXPECT_EQ(s.outbox, platform::CurrentDirectory() + "/out");
}

TEST(SettingsTable, KeysAreFoundIgnoringCase) {
  ASSERT_NE(FindSettingKey("oauth2clientid"), nullptr);
  EXPECT_STREQ(FindSettingKey("oauth2clientid")->name, "OAuth2ClientId");
  EXPECT_EQ(FindSettingKey("Inbx"), nullptr);
}

}  // namespace
}  // namespace mailbox
