#include "components/mailbox/settings.h"

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/settings_table.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace mailbox {
namespace {

constexpr char kSettingsFile[] = "Data\\DRIVER.INI";
constexpr char kSection[] = "Mailbox";
constexpr size_t kBuffer = 4096;

// The section's values, read from the file's text: the file is read once
// for all its keys rather than once for each (a poll reads the settings at
// every call). Read the way the profile calls read it.
class Section {
 public:
  explicit Section(const std::string& text) : text_(text) {}

  // A number of the section; `fallback` when it is missing or below `least`.
  int Number(const char* key, int fallback, int least) const {
    bool found = false;
    const std::string text = Value(key, &found);
    const int value = found ? platform::ReadInt(text) : fallback;
    return value >= least ? value : fallback;
  }

  std::string Text(const char* key) const {
    bool found = false;
    return std::string(platform::Trim(Value(key, &found), kBlanks));
  }

 private:
  std::string Value(const char* key, bool* found) const {
    std::string value;
    *found = platform::FindProfileValue(text_, kSection, key, &value);
    const size_t nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
    if (value.size() > kBuffer - 1) value.resize(kBuffer - 1);
    return value;
  }

  const std::string& text_;
};

}  // namespace

std::string AbsoluteSettingPath(const std::string& value) { return platform::AbsolutePath(value); }

// An inbox on a server is named by its URL; every other inbox is a path.
bool InboxIsImap(const Settings& settings) {
  return settings.inbox.rfind("imap://", 0) == 0 || settings.inbox.rfind("imaps://", 0) == 0;
}

std::string ReadSettingsText() {
  std::string text;
  platform::ReadWholeFile(kSettingsFile, &text);
  return text;
}

Settings SettingsFromText(const std::string& text) {
  const Section section(text);
  Settings s;
  size_t count = 0;
  const SettingKey* keys = SettingKeys(&count);
  for (const SettingKey* key = keys; key != keys + count; ++key) {
    switch (key->kind) {
      case KeyKind::kNumber:
        s.*key->slot.number = section.Number(key->name, key->number.fallback, key->number.least);
        break;
      case KeyKind::kMegabytes:
        s.*key->slot.bytes =
            int64_t{section.Number(key->name, key->number.fallback, key->number.least)} << 20;
        break;
      case KeyKind::kYesNo:
        s.*key->slot.yes_no = LowerAscii(section.Text(key->name)) == "yes";
        break;
      case KeyKind::kText:
      case KeyKind::kUrl:
      case KeyKind::kMailbox:  // resolved below, once the inbox is known
        *TextSlot(*key, &s) = section.Text(key->name);
        break;
      case KeyKind::kMaildir:
      case KeyKind::kFolder:
      case KeyKind::kFile:
      case KeyKind::kSecretFile:
        *TextSlot(*key, &s) = AbsoluteSettingPath(section.Text(key->name));
        break;
    }
  }
  if (!InboxIsImap(s)) {
    for (const SettingKey* key = keys; key != keys + count; ++key) {
      if (key->kind == KeyKind::kMailbox)
        *TextSlot(*key, &s) = AbsoluteSettingPath(*TextSlot(*key, &s));
    }
  }
  return s;
}

Settings ReadSettings() { return SettingsFromText(ReadSettingsText()); }

}  // namespace mailbox
