#include "components/mailbox/settings.h"

#include "components/mailbox/mailbox_text.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace mailbox {
namespace {

constexpr char kSettingsFile[] = "Data\\DRIVER.INI";
constexpr char kSection[] = "Mailbox";
constexpr size_t kBuffer = 4096;

std::string Text(const char* key) {
  return std::string(platform::Trim(
      platform::GetProfileString(kSection, key, "", kBuffer, kSettingsFile), kBlanks));
}

}  // namespace

std::string AbsoluteSettingPath(const std::string& value) {
  if (value.empty()) return value;
  std::string path = platform::ResolvePath(value);
  if (path[0] != '/') {
    const std::string cwd = platform::CurrentDirectory();
    if (!cwd.empty()) path = cwd + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Settings ReadSettings() {
  Settings s;
  s.inbox = AbsoluteSettingPath(Text("Inbox"));
  s.badmail = AbsoluteSettingPath(Text("Badmail"));
  s.output_directory = AbsoluteSettingPath(Text("OutputDirectory"));
  s.outbox = AbsoluteSettingPath(Text("Outbox"));
  s.smtp_password_file = AbsoluteSettingPath(Text("SmtpPasswordFile"));
  s.smtp_token_file = AbsoluteSettingPath(Text("SmtpTokenFile"));
  s.smtp_ca_file = AbsoluteSettingPath(Text("SmtpCaFile"));
  s.smtp_url = Text("SmtpUrl");
  s.smtp_user = Text("SmtpUser");
  s.address = Text("Address");
  const int timeout = platform::GetProfileInt(kSection, "SmtpTimeout", 60, kSettingsFile);
  s.smtp_timeout_seconds = timeout > 0 ? timeout : 60;
  return s;
}

}  // namespace mailbox
