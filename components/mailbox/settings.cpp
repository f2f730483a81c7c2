#include "components/mailbox/settings.h"

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/stores/imap_store.h"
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

bool InboxIsImap(const Settings& settings) { return IsImapUrl(settings.inbox); }

Settings ReadSettings() {
  std::string text;
  platform::File file = platform::File::Open(kSettingsFile, platform::File::Mode::kRead,
                                             platform::File::Share::kShared);
  if (file.IsOpen() && !file.ReadToEnd(&text)) text.clear();
  const Section section(text);
  Settings s;
  s.inbox = section.Text("Inbox");
  s.badmail = section.Text("Badmail");
  if (!InboxIsImap(s)) {
    s.inbox = AbsoluteSettingPath(s.inbox);
    s.badmail = AbsoluteSettingPath(s.badmail);
  }
  s.output_directory = AbsoluteSettingPath(section.Text("OutputDirectory"));
  s.outbox = AbsoluteSettingPath(section.Text("Outbox"));
  s.smtp_password_file = AbsoluteSettingPath(section.Text("SmtpPasswordFile"));
  s.smtp_token_file = AbsoluteSettingPath(section.Text("SmtpTokenFile"));
  s.smtp_ca_file = AbsoluteSettingPath(section.Text("SmtpCaFile"));
  s.smtp_url = section.Text("SmtpUrl");
  s.smtp_user = section.Text("SmtpUser");
  s.address = section.Text("Address");
  s.smtp_timeout_seconds = section.Number("SmtpTimeout", 60, 1);
  s.processed = AbsoluteSettingPath(section.Text("Processed"));
  s.keep_processed_days = section.Number("KeepProcessedDays", 7, 0);
  s.claim_timeout_seconds = section.Number("ClaimTimeout", 900, 1);
  s.max_mail_bytes = int64_t{section.Number("MaxMailSize", 512, 1)} << 20;
  s.max_mime_depth = section.Number("MaxMimeDepth", 20, 1);
  s.max_mime_parts = section.Number("MaxMimeParts", 1000, 1);
  s.smime_ca_file = AbsoluteSettingPath(section.Text("SmimeCaFile"));
  s.smime_require_verified = LowerAscii(section.Text("SmimeRequireVerified")) == "yes";
  s.smime_certificate_file = AbsoluteSettingPath(section.Text("SmimeCertificateFile"));
  s.smime_key_file = AbsoluteSettingPath(section.Text("SmimeKeyFile"));

  s.imap_user = section.Text("ImapUser");
  s.imap_password_file = AbsoluteSettingPath(section.Text("ImapPasswordFile"));
  s.imap_token_file = AbsoluteSettingPath(section.Text("ImapTokenFile"));
  s.imap_ca_file = AbsoluteSettingPath(section.Text("ImapCaFile"));
  s.imap_timeout_seconds = section.Number("ImapTimeout", 60, 1);

  s.graph_user = section.Text("GraphUser");
  s.graph_url = section.Text("GraphUrl");
  s.graph_folder = section.Text("GraphFolder");
  s.graph_badmail_folder = section.Text("GraphBadmailFolder");
  s.graph_ca_file = AbsoluteSettingPath(section.Text("GraphCaFile"));
  s.graph_token_file = AbsoluteSettingPath(section.Text("GraphTokenFile"));
  s.graph_timeout_seconds = section.Number("GraphTimeout", 60, 1);
  s.graph_max_wait_seconds = section.Number("GraphMaxWait", 60, 0);

  s.oauth2.tenant = section.Text("OAuth2Tenant");
  s.oauth2.token_url = section.Text("OAuth2TokenUrl");
  s.oauth2.client_id = section.Text("OAuth2ClientId");
  s.oauth2.scope = section.Text("OAuth2Scope");
  s.oauth2.secret_file = AbsoluteSettingPath(section.Text("OAuth2SecretFile"));
  s.oauth2.certificate_file = AbsoluteSettingPath(section.Text("OAuth2CertificateFile"));
  s.oauth2.key_file = AbsoluteSettingPath(section.Text("OAuth2KeyFile"));
  s.oauth2.ca_file = AbsoluteSettingPath(section.Text("OAuth2CaFile"));
  return s;
}

}  // namespace mailbox
