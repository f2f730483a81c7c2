#include "components/mailbox/settings.h"

#include "components/mailbox/imap_store.h"
#include "components/mailbox/mailbox_text.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace mailbox {
namespace {

constexpr char kSettingsFile[] = "Data\\DRIVER.INI";
constexpr char kSection[] = "Mailbox";
constexpr size_t kBuffer = 4096;

// The file's text while ReadSettings runs: the file is read once for all
// its keys rather than once for each (a poll reads the settings at every
// call). Read the way the profile calls read it.
thread_local const std::string* g_text = nullptr;

std::string Value(const char* key, bool* found) {
  std::string value;
  *found = platform::FindProfileValue(*g_text, kSection, key, &value);
  const size_t nul = value.find('\0');
  if (nul != std::string::npos) value.resize(nul);
  if (value.size() > kBuffer - 1) value.resize(kBuffer - 1);
  return value;
}

// A number of the section; `fallback` when it is missing or below `least`.
int Number(const char* key, int fallback, int least) {
  bool found = false;
  const std::string text = Value(key, &found);
  const int value = found ? platform::ReadInt(text) : fallback;
  return value >= least ? value : fallback;
}

std::string Text(const char* key) {
  bool found = false;
  return std::string(platform::Trim(Value(key, &found), kBlanks));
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

bool InboxIsImap(const Settings& settings) { return IsImapUrl(settings.inbox); }

Settings ReadSettings() {
  std::string text;
  platform::File file = platform::File::Open(kSettingsFile, platform::File::Mode::kRead,
                                             platform::File::Share::kShared);
  if (file.IsOpen() && !file.ReadToEnd(&text)) text.clear();
  g_text = &text;
  struct Done {
    ~Done() { g_text = nullptr; }
  } done;
  Settings s;
  s.inbox = Text("Inbox");
  s.badmail = Text("Badmail");
  if (!InboxIsImap(s)) {
    s.inbox = AbsoluteSettingPath(s.inbox);
    s.badmail = AbsoluteSettingPath(s.badmail);
  }
  s.output_directory = AbsoluteSettingPath(Text("OutputDirectory"));
  s.outbox = AbsoluteSettingPath(Text("Outbox"));
  s.smtp_password_file = AbsoluteSettingPath(Text("SmtpPasswordFile"));
  s.smtp_token_file = AbsoluteSettingPath(Text("SmtpTokenFile"));
  s.smtp_ca_file = AbsoluteSettingPath(Text("SmtpCaFile"));
  s.smtp_url = Text("SmtpUrl");
  s.smtp_user = Text("SmtpUser");
  s.address = Text("Address");
  s.smtp_timeout_seconds = Number("SmtpTimeout", 60, 1);
  s.processed = AbsoluteSettingPath(Text("Processed"));
  s.keep_processed_days = Number("KeepProcessedDays", 7, 0);
  s.claim_timeout_seconds = Number("ClaimTimeout", 900, 1);
  s.max_mail_bytes = int64_t{Number("MaxMailSize", 512, 1)} << 20;
  s.max_mime_depth = Number("MaxMimeDepth", 20, 1);
  s.max_mime_parts = Number("MaxMimeParts", 1000, 1);

  s.imap_user = Text("ImapUser");
  s.imap_password_file = AbsoluteSettingPath(Text("ImapPasswordFile"));
  s.imap_token_file = AbsoluteSettingPath(Text("ImapTokenFile"));
  s.imap_ca_file = AbsoluteSettingPath(Text("ImapCaFile"));
  s.imap_timeout_seconds = Number("ImapTimeout", 60, 1);

  s.graph_user = Text("GraphUser");
  s.graph_url = Text("GraphUrl");
  s.graph_folder = Text("GraphFolder");
  s.graph_badmail_folder = Text("GraphBadmailFolder");
  s.graph_ca_file = AbsoluteSettingPath(Text("GraphCaFile"));
  s.graph_token_file = AbsoluteSettingPath(Text("GraphTokenFile"));
  s.graph_timeout_seconds = Number("GraphTimeout", 60, 1);
  s.graph_max_wait_seconds = Number("GraphMaxWait", 60, 0);

  s.oauth2.tenant = Text("OAuth2Tenant");
  s.oauth2.token_url = Text("OAuth2TokenUrl");
  s.oauth2.client_id = Text("OAuth2ClientId");
  s.oauth2.scope = Text("OAuth2Scope");
  s.oauth2.secret_file = AbsoluteSettingPath(Text("OAuth2SecretFile"));
  s.oauth2.certificate_file = AbsoluteSettingPath(Text("OAuth2CertificateFile"));
  s.oauth2.key_file = AbsoluteSettingPath(Text("OAuth2KeyFile"));
  s.oauth2.ca_file = AbsoluteSettingPath(Text("OAuth2CaFile"));
  return s;
}

}  // namespace mailbox
