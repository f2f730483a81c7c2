// The mailbox connector's set-up check. Layout of this file:
//   - the settings keys, and the folders and files they name;
//   - the token endpoint and an IMAP inbox;
//   - the senders (SMTP, or a Graph mailbox, which also serves as inbox).
#include "components/mailbox/check.h"

#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "components/mailbox/auth/credential_expiry.h"
#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/auth/secret.h"
#include "components/mailbox/complain.h"
#include "components/mailbox/graph_settings.h"
#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/received.h"
#include "components/mailbox/net/imap_folder_name.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/settings_table.h"
#include "components/mailbox/stores/imap_store.h"
#include "components/mailbox/transports/smtp_transport.h"
#include "connector/check_report.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mailbox {
namespace {

using connector::CheckReport;

constexpr char kSection[] = "Mailbox";
constexpr char kWillBeMade[] = "missing, it will be created when a mail first goes there";

bool IsFolderKind(KeyKind kind) {
  return kind == KeyKind::kMailbox || kind == KeyKind::kMaildir || kind == KeyKind::kFolder;
}

// The setting a protocol logs in with, by the order ChooseCredentialSource
// (credentials.h) takes them: its token file, its password file, the grant.
std::string LoginSetting(const std::string& token_file, const std::string& password_file,
                         const std::string& prefix) {
  if (!token_file.empty()) return prefix + "TokenFile";
  if (!password_file.empty()) return prefix + "PasswordFile";
  return "the OAuth2 client";
}

// ---- the refusals of Microsoft's services -------------------------------------

// A refusal the check knows: the words that mark it in the service's
// answer ("AADSTS" codes match whole), and the line that says what is wrong
// in the tenant and what mends it; "{mailbox}" stands for the mailbox.
struct KnownRefusal {
  const char* marker;
  const char* line;
};

// The token endpoint's codes under the client-credentials grant, then the
// mail protocols' answers; more particular markers before more general ones.
constexpr KnownRefusal kKnownRefusals[] = {
    {"AADSTS90002",
     "the tenant is not found in this cloud (AADSTS90002); set OAuth2Tenant to the Directory "
     "(tenant) ID shown on the app registration's Overview page, and OAuth2AuthorityHost to the "
     "sign-in host of the tenant's cloud"},
    {"AADSTS700016",
     "the application is not found in the tenant (AADSTS700016); set OAuth2ClientId to the "
     "Application (client) ID shown on the app registration's Overview page, and OAuth2Tenant "
     "to the tenant it is registered in"},
    {"AADSTS7000222",
     "the client secret has expired (AADSTS7000222); add a new client secret under App "
     "registrations > Certificates & secrets, write its Value into OAuth2SecretFile and its "
     "expiry date into OAuth2SecretExpires"},
    {"AADSTS7000215",
     "the client secret is not the application's (AADSTS7000215); write the secret's Value, "
     "not its Secret ID, into OAuth2SecretFile"},
    {"AADSTS700027",
     "the application does not hold this certificate (AADSTS700027): it was never uploaded, "
     "or has expired there; upload OAuth2CertificateFile under App registrations > "
     "Certificates & secrets > Certificates"},
    {"AADSTS65001",
     "no administrator has consented to the application's permissions (AADSTS65001); grant "
     "admin consent for the tenant under App registrations > API permissions"},
    {"User is authenticated but not connected",
     "the login was taken but the mailbox not opened (User is authenticated but not "
     "connected): most often the service principal has no rights on {mailbox}, or was made "
     "with the App registration's object ID instead of the Enterprise application's; in "
     "Exchange Online PowerShell run New-ServicePrincipal -AppId <Application ID> -ObjectId "
     "<Object ID from Enterprise applications>, then Add-MailboxPermission -Identity {mailbox} "
     "-User <ServicePrincipal ID> -AccessRights FullAccess"},
    {"SmtpClientAuthentication is disabled",
     "SMTP AUTH is disabled for {mailbox} or its organization (535 5.7.139); in Exchange Online "
     "PowerShell run Set-CASMailbox -Identity {mailbox} -SmtpClientAuthenticationDisabled "
     "$false"},
    {"5.7.139",
     "Exchange Online refused the SMTP login (535 5.7.139): most often SMTP AUTH is disabled "
     "for {mailbox}, or security defaults or Conditional Access block it; in Exchange Online "
     "PowerShell run Set-CASMailbox -Identity {mailbox} -SmtpClientAuthenticationDisabled "
     "$false"},
    {"ErrorAccessDenied",
     "Exchange Online keeps the application out of {mailbox} (403 ErrorAccessDenied): no role "
     "assignment of the application has a management scope that holds it; run "
     "New-ManagementRoleAssignment -App <Object ID from Enterprise applications> -Role "
     "\"Application Mail.ReadWrite\" -CustomResourceScope <scope>, the same with "
     "\"Application Mail.Send\", then Test-ServicePrincipalAuthorization -Identity <Application "
     "ID> -Resource {mailbox}"},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `answer` holds `marker`; an "AADSTS" code only as a whole
// number (AADSTS700022 is not AADSTS7000222).
bool Holds(std::string_view answer, std::string_view marker) {
  const bool code = marker.compare(0, 6, "AADSTS") == 0;
  for (size_t at = answer.find(marker); at != std::string_view::npos;
       at = answer.find(marker, at + 1)) {
    const size_t end = at + marker.size();
    if (!code || end == answer.size() || !IsDigit(answer[end])) return true;
  }
  return false;
}

// An ok line for a folder the store makes when it first needs it.
void FolderLine(const std::string& what, FolderLook look, CheckReport* report) {
  if (look == FolderLook::kThere) report->Ok(what);
  if (look == FolderLook::kMissing) report->OkWithNote(what, kWillBeMade);
}

std::string ImapProblem(ImapProbe probe, const std::string& why, const Settings& s) {
  switch (probe) {
    case ImapProbe::kOk:
      break;
    case ImapProbe::kBadUrl:
      return "not a usable URL; write imaps://HOST:993/FOLDER or imap://HOST:143/FOLDER, "
             "without a user or password in it";
    case ImapProbe::kNoLogin:
      return "no usable login (the reason is on standard error); set ImapUser and "
             "ImapTokenFile, ImapPasswordFile or OAuth2ClientId";
    case ImapProbe::kUnreachable:
      // libcurl's fixed text only: its detail names times that differ per run.
      return "cannot connect (" + why.substr(0, why.find(" (")) +
             "); check Inbox, ImapCaFile and that the server runs";
    case ImapProbe::kLoginDenied:
      return "the server refused the login of " + s.imap_user + "; check ImapUser and " +
             LoginSetting(s.imap_token_file, s.imap_password_file, "Imap");
    case ImapProbe::kNoFolder:
      return why + "; check the folder named in Inbox";
  }
  return std::string();
}

std::string SmtpProblem(SmtpStatus status, const std::string& why, const SmtpAccount& account,
                        const std::string& login_setting) {
  switch (status) {
    case SmtpStatus::kOk:
      break;
    case SmtpStatus::kBadUrl:
      return "not a usable URL; write smtp://HOST:587 or smtps://HOST:465, without a user or "
             "password in it";
    case SmtpStatus::kUnreachable:
      return "cannot connect (" + why.substr(0, why.find(" (")) +
             "); check SmtpUrl, SmtpCaFile and that the server runs";
    case SmtpStatus::kLoginDenied:
      return "the server refused the login of " + account.user + "; check SmtpUser and " +
             login_setting;
    case SmtpStatus::kRejected:
      return "the server answered but the session failed (" + why + ")";
  }
  return std::string();
}

std::string GraphProblem(GraphProbe probe, long status, const Settings& s) {
  const std::string login = !s.graph_token_file.empty() ? "GraphTokenFile" : "the OAuth2 client";
  switch (probe) {
    case GraphProbe::kOk:
      break;
    case GraphProbe::kNoToken:
      return s.graph_token_file.empty() && s.oauth2.client_id.empty()
                 ? "no way to log in; set GraphTokenFile, or OAuth2ClientId with OAuth2Tenant "
                   "and OAuth2SecretFile"
                 : "no token (the reason is on standard error); check " + login;
    case GraphProbe::kTokenUnreachable:
      return "the token endpoint cannot be reached; check OAuth2TokenUrl or OAuth2Tenant, "
             "OAuth2CaFile and that the endpoint runs";
    case GraphProbe::kUnreachable:
      return "Graph cannot be reached (the reason is on standard error); check GraphUrl, "
             "GraphCaFile and the network";
    case GraphProbe::kRefused:
      return "Graph refused " + login + " (" + std::to_string(status) +
             "); assign the application the roles \"Application Mail.ReadWrite\" and "
             "\"Application Mail.Send\" with a management scope that holds " +
             s.graph_user;
    case GraphProbe::kNoFolder:
      return "no such user or folder; check GraphUser and GraphFolder";
    case GraphProbe::kFailed:
      return "Graph answered " + std::to_string(status) + " (its reason is on standard error)";
  }
  return std::string();
}

class Checker {
 public:
  Checker()
      : text_(ReadSettingsText()),
        s_(SettingsFromText(text_)),
        graph_(GraphChosen(s_)),
        imap_(!graph_ && InboxIsImap(s_)) {}

  std::vector<connector::CheckLine> Run() {
    Keys();
    size_t count = 0;
    const SettingKey* keys = SettingKeys(&count);
    for (size_t i = 0; i < count; ++i) KeyValue(keys[i]);
    OutputDirectory();
    if (!s_.oauth2.client_id.empty()) Credentials();
    if (imap_) Imap();
    Senders();
    return report_.lines();
  }

 private:
  // ---- the settings keys, and the folders and files they name ------------

  void Keys() {
    size_t count = 0;
    const SettingKey* keys = SettingKeys(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(keys[i].name);
    const int unknown = connector::CheckSectionKeys(text_, kSection, names, &report_);
    if (!text_.empty() && unknown == 0) report_.Ok("settings keys [Mailbox]");
  }

  // A key that names a folder or file, by its kind. A Graph mailbox, or an
  // inbox on an IMAP server, has no inbox folder here: its lines come from
  // Graph or from a login.
  void KeyValue(const SettingKey& key) {
    const std::string* value = TextSlot(key, s_);
    if (!value || (key.kind == KeyKind::kMailbox && (graph_ || imap_))) return;
    const connector::FolderUse use{key.kind != KeyKind::kFolder, !key.made_when_missing};
    if (value->empty()) {
      if (IsFolderKind(key.kind) && use.must_exist) {
        report_.Wrong(std::string("setting [Mailbox] ") + key.name,
                      "not set; name its folder in the settings file");
      }
      return;
    }
    const std::string what = std::string(key.name) + " " + *value;
    if (IsFolderKind(key.kind)) {
      connector::CheckFolder("folder " + what, *value, use, &report_);
    } else if (key.kind == KeyKind::kSecretFile) {
      CheckSecret("secret " + what, *value);
    } else if (key.kind == KeyKind::kFile) {
      connector::CheckFile("file " + what, *value, &report_);
    }
  }

  // A secret file: present, readable, not empty, and open to its owner
  // alone. A login that needs one found wrong is not blamed on a server.
  void CheckSecret(const std::string& what, const std::string& path) {
    const platform::Rights r = platform::RightsOf(path);
    std::string problem;
    if (!r.exists) {
      problem = "missing; write the secret into it and chmod 600 " + path;
    } else if (r.directory) {
      problem = "a folder, not a file; name the file that holds the secret";
    } else if (r.mode & 077) {
      problem = "mode " + connector::Octal(r.mode) +
                " lets others than its owner at it; chmod 600 " + path;
    } else if (!r.read) {
      problem = connector::RightsProblem(path, r, false);
    } else {
      Secret().Load(path, &problem);
    }
    if (problem.empty()) return report_.Ok(what);
    report_.Wrong(what, problem);
    refused_secrets_.insert(path);
  }

  // The driver takes no files from a folder with a comma in its path, or
  // inside its own Data folder; the folder's own line tells the rest.
  void OutputDirectory() {
    const std::string& path = s_.output_directory;
    if (path.empty() || !platform::IsDirectory(path) || UsableOutputDirectory(path)) return;
    report_.Wrong("output directory " + path,
                  "the driver cannot take its files from there (the reason is on standard "
                  "error); name a folder without a comma, outside Data");
  }

  // ---- the application's credentials ----------------------------------------

  // How long the certificate, or the client secret whose expiry date is
  // written down, remains valid; a certificate whose key is not its own.
  void Credentials() {
    const OAuth2Settings& o = s_.oauth2;
    const int64_t now = platform::Now();
    if (!o.certificate_file.empty() && !o.key_file.empty()) {
      if (refused_secrets_.count(o.key_file)) return;  // its secret line says why
      const std::string what = "oauth2 certificate " + o.certificate_file;
      int64_t ends = 0;
      std::string why;
      if (!ReadCertificateEnd(o.certificate_file, o.key_file, &ends, &why)) {
        certificate_refused_ = true;
        const bool strange_key = why.find("does not belong") != std::string::npos;
        return report_.Wrong(what, why + (strange_key ? "; name in OAuth2KeyFile the key the "
                                                        "certificate was made with, and upload "
                                                        "that certificate to the app registration"
                                                      : "; check OAuth2CertificateFile and "
                                                        "OAuth2KeyFile"));
      }
      Expiry(what, ExpiryAt(ends, now),
             "make a new certificate, upload it under App registrations > Certificates & "
             "secrets > Certificates and name it in OAuth2CertificateFile with its key in "
             "OAuth2KeyFile");
    } else if (!o.secret_file.empty() && !o.secret_expires.empty()) {
      const std::string what = "oauth2 client secret OAuth2SecretExpires " + o.secret_expires;
      int64_t ends = 0;
      if (!ParseExpiryDate(o.secret_expires, &ends)) {
        return report_.Wrong(what,
                             "not a date; write the secret's expiry date as the portal "
                             "shows it, as YYYY-MM-DD");
      }
      Expiry(what, ExpiryAt(ends, now),
             "add a new client secret under App registrations > Certificates & secrets, write "
             "its Value into OAuth2SecretFile and its expiry date into OAuth2SecretExpires");
    }
  }

  void Expiry(const std::string& what, const mailbox::Expiry& e, const std::string& mend) {
    const std::string when = ExpiryText(e);
    if (e.level == ExpiryLevel::kOk) return report_.OkWithNote(what, when);
    if (e.level == ExpiryLevel::kWarn) return report_.OkWithNote(what, when + "; " + mend);
    report_.Wrong(what, when + "; " + mend);
  }

  // ---- the token endpoint and an IMAP inbox -------------------------------

  bool UsesGrant(const std::string& password_file, const std::string& token_file) const {
    return password_file.empty() && token_file.empty() && !s_.oauth2.client_id.empty();
  }

  // Asks the token endpoint for a token once; the token stays in the
  // process's cache for the logins that follow. False when none came.
  bool TokenEndpoint() {
    if (token_ok_) return *token_ok_;
    token_ok_ = false;
    const std::string url = oauth2::TokenUrl(s_.oauth2);
    const std::string what = "oauth2 token endpoint " + (url.empty() ? "(none)" : url);
    const std::string problem = GrantProblem(url);
    if (!problem.empty()) {
      report_.Wrong(what, problem);
      return false;
    }
    std::unique_ptr<CredentialSource> source = MakeCredentialSource(s_.oauth2, "check");
    Login login;
    const Result got = source->Get(&login);
    if (!got.ok()) Complain(got.Text());
    switch (got.code) {
      case connector::kOk:
        report_.Ok(what);
        token_ok_ = true;
        return true;
      case connector::kConnectionFailed:
        report_.Wrong(what,
                      "cannot be reached (the reason is on standard error); check "
                      "OAuth2TokenUrl or OAuth2Tenant, OAuth2CaFile and that the endpoint runs");
        return false;
      default: {
        const std::string fault = TenantFault(got.reason, std::string());
        if (!fault.empty()) {
          report_.Wrong(what, fault);
          return false;
        }
        report_.Wrong(what, "refused client " + s_.oauth2.client_id +
                                " (the endpoint's reason is on standard error); check "
                                "OAuth2ClientId and " +
                                (s_.oauth2.certificate_file.empty()
                                     ? std::string("OAuth2SecretFile")
                                     : std::string("OAuth2CertificateFile with OAuth2KeyFile")));
        return false;
      }
    }
  }

  // What keeps the grant from being asked at all; empty when it can be.
  std::string GrantProblem(const std::string& url) const {
    if (url.empty()) {
      return "OAuth2ClientId is set but neither OAuth2Tenant nor OAuth2TokenUrl; set the tenant "
             "(its domain or ID)";
    }
    const OAuth2Settings& o = s_.oauth2;
    const bool certificate = !o.certificate_file.empty() && !o.key_file.empty();
    if (o.secret_file.empty() && !certificate) {
      return "no client secret or certificate; set OAuth2SecretFile, or OAuth2CertificateFile "
             "and OAuth2KeyFile";
    }
    if (certificate && certificate_refused_) {
      return "not asked: the certificate is refused; see the oauth2 certificate line";
    }
    // The source refuses a secret file found wrong before it asks the
    // endpoint anything; that file's line says why.
    if (refused_secrets_.count(certificate ? o.key_file : o.secret_file)) {
      return std::string("not asked: ") + (certificate ? "OAuth2KeyFile" : "OAuth2SecretFile") +
             " is refused; see its secret line";
    }
    return std::string();
  }

  // Whether several gateways may share the mailbox: one line once the
  // server's capabilities are known.
  void ClaimsLine(ImapClaimSupport claims) {
    if (claims == ImapClaimSupport::kUnknown) return;
    const std::string what = "imap claims";
    if (platform::EqualsIgnoringCase(s_.imap_claims, "no")) {
      report_.OkWithNote(what,
                         "ImapClaims is no, so mail is taken at least once: run one "
                         "gateway on this mailbox");
    } else if (claims == ImapClaimSupport::kNo) {
      report_.OkWithNote(what,
                         "the server offers no MOVE or no UIDPLUS, so mail is taken at least "
                         "once: run one gateway on this mailbox");
    } else {
      const std::string folder = s_.imap_claim_folder.empty()
                                     ? DefaultClaimFolder(platform::HostName(), "/")
                                     : s_.imap_claim_folder;
      report_.OkWithNote(
          what, "each mail is claimed in " + ComplaintText(folder) + " and taken exactly once");
    }
  }

  // Logs in to the inbox's server and opens its folder; looks for the
  // badmail folder there.
  void Imap() {
    const std::string what = "imap inbox " + s_.inbox;
    FolderLook badmail = FolderLook::kUnknown;
    ImapClaimSupport claims = ImapClaimSupport::kUnknown;
    if (UsesGrant(s_.imap_password_file, s_.imap_token_file) && !s_.imap_user.empty() &&
        !TokenEndpoint()) {
      report_.Wrong(what, "not tried without a token; see the oauth2 token endpoint line");
    } else {
      std::string why, answer;
      const ImapProbe probe = ProbeImap(s_, &why, &badmail, &answer, &claims);
      const std::string fault = TenantFault(answer, s_.imap_user);
      if (probe == ImapProbe::kOk) {
        report_.Ok(what);
      } else if (!fault.empty()) {
        report_.Wrong(what, fault);
      } else {
        report_.Wrong(what, ImapProblem(probe, why, s_));
      }
    }
    ClaimsLine(claims);
    const std::string name = s_.badmail.empty() ? "Badmail" : s_.badmail;
    const std::string folder = "imap badmail folder \"" + ComplaintText(name) + "\"";
    std::string problem;
    if (!UsableFolderName(name, &problem)) {
      report_.Wrong(folder, "is not a usable IMAP folder name: it " + problem +
                                "; write Badmail as a mail client shows the folder");
      return;
    }
    FolderLine(folder, badmail, &report_);
  }

  // ---- the senders ---------------------------------------------------------

  // The ways out for sent mail. A Graph mailbox serves both ways.
  void Senders() {
    if (graph_) {
      Graph();
    } else if (!s_.smtp_url.empty()) {
      Smtp();
    } else if (s_.outbox.empty()) {
      report_.Wrong("sender", "neither SmtpUrl nor Outbox is set; set one of them in [Mailbox]");
    }
    // The notices to senders come from the gateway's own address.
    if (s_.notify_sender) {
      std::string name, address;
      if (ParseSenderSetting(s_.address, &name, &address)) {
        report_.Ok("notices to senders from " + address);
      } else {
        report_.Wrong("notices to senders",
                      "NotifySender=yes needs Address, the mail address notices come from; set "
                      "it in [Mailbox]");
      }
    }
  }

  // The SMTP login as the transport makes it: none without SmtpUser, else
  // the source ChooseCredentialSource picks. False, with its line, when
  // there is none to be had.
  bool SmtpLogin(const std::string& what, std::unique_ptr<CredentialSource>* source,
                 SmtpAccount* account, std::string* setting) {
    const Settings& s = s_;
    *setting = LoginSetting(s.smtp_token_file, s.smtp_password_file, "Smtp");
    if (account->user.empty()) {
      if (s.smtp_token_file.empty() && s.smtp_password_file.empty()) return true;
      report_.Wrong(what, *setting +
                              " is set without SmtpUser; set SmtpUser to the login the "
                              "secret is for");
      return false;
    }
    *source = ChooseCredentialSource(s.smtp_user, s.smtp_password_file, s.smtp_token_file, s.oauth2,
                                     kOutlookScope);
    if (*source && UsesGrant(s.smtp_password_file, s.smtp_token_file) && !TokenEndpoint()) {
      report_.Wrong(what, "not tried without a token; see the oauth2 token endpoint line");
      return false;
    }
    Login login;
    Result got = Result::Fail(connector::kCredentialsMissing, "");
    if (*source) got = (*source)->Get(&login);
    if (!got.ok() && !got.reason.empty()) Complain(got.Text());
    if (!got.ok()) {
      report_.Wrong(what, "SmtpUser is set without a readable secret; set " +
                              (*source ? *setting : std::string("SmtpPasswordFile")) +
                              " to a file holding it");
      return false;
    }
    (login.kind == LoginKind::kBearer ? account->token : account->password) = login.secret;
    return true;
  }

  void Smtp() {
    const std::string what = "smtp sender " + s_.smtp_url;
    SmtpAccount account;
    account.url = s_.smtp_url;
    account.user = s_.smtp_user;
    account.ca_file = s_.smtp_ca_file;
    account.timeout_seconds = s_.smtp_timeout_seconds;
    std::unique_ptr<CredentialSource> source;  // holds the login's secret
    std::string setting;
    if (!SmtpLogin(what, &source, &account, &setting)) return;
    std::string why, answer;
    const SmtpStatus status = SmtpCheck(account, &why, &answer);
    if (status == SmtpStatus::kOk) return report_.Ok(what);
    const std::string fault = TenantFault(answer, s_.smtp_user);
    if (!fault.empty()) return report_.Wrong(what, fault);
    report_.Wrong(what, SmtpProblem(status, why, account, setting));
  }

  // A Graph mailbox, for received and sent mail alike: a token, then its
  // folder read with it, then its badmail folder looked for. Graph's own
  // words, never a token, are on standard error.
  void Graph() {
    const std::string folder = s_.graph_folder.empty() ? "inbox" : s_.graph_folder;
    const std::string what = "graph mailbox " + s_.graph_user + " folder " + folder;
    long status = 0;
    FolderLook badmail = FolderLook::kUnknown;
    std::string answer;
    const GraphProbe probe = ProbeGraph(s_, &status, &badmail, &answer);
    const std::string fault = TenantFault(answer, s_.graph_user);
    if (probe != GraphProbe::kOk) {
      return report_.Wrong(what, fault.empty() ? GraphProblem(probe, status, s_) : fault);
    }
    report_.Ok(what);
    const std::string name = s_.graph_badmail_folder.empty() ? "Badmail" : s_.graph_badmail_folder;
    FolderLine("graph badmail folder \"" + ComplaintText(name) + "\"", badmail, &report_);
  }

  const std::string text_;
  const Settings s_;
  const bool graph_, imap_;
  CheckReport report_;
  std::optional<bool> token_ok_;  // the token endpoint's answer, once asked
  std::set<std::string> refused_secrets_;
  bool certificate_refused_ = false;
};

}  // namespace

std::string TenantFault(std::string_view answer, const std::string& mailbox) {
  for (const KnownRefusal& known : kKnownRefusals) {
    if (!Holds(answer, known.marker)) continue;
    std::string line = known.line;
    const std::string name = mailbox.empty() ? std::string("the mailbox") : mailbox;
    for (size_t at; (at = line.find("{mailbox}")) != std::string::npos;) {
      line.replace(at, 9, name);
    }
    return line;
  }
  return std::string();
}

std::vector<connector::CheckLine> CheckSetUp() {
  // The parts this check runs may meet one problem more than once (two
  // logins with one refused token): it is told once.
  const TellOnce once;
  return Checker().Run();
}

HRESULT CheckSetUp(SAFEARRAY** lines, SAFEARRAY** failed) {
  if (!lines || !failed) return E_POINTER;
  *lines = *failed = nullptr;
  platform::SafeArray texts, flags;
  HRESULT hr = E_FAIL;
  try {
    hr = connector::EncodeCheckLines(CheckSetUp(), &texts, &flags);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    *lines = texts.Release();
    *failed = flags.Release();
  }
  return hr;
}

}  // namespace mailbox
