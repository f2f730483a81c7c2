// mailgate check. Layout of this file:
//   - printing a line and counting failures, each line on standard error once;
//   - the settings file and its keys;
//   - rights on folders and files, as their mode bits give them;
//   - folders and files the settings name;
//   - the driver library and the connector component;
//   - a hosted inbox and the token endpoint it logs in with;
//   - the senders (SMTP; Graph adds its probe here).
#include "gateway/check.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/auth/secret.h"
#include "components/mailbox/complain.h"
#include "components/mailbox/graph_settings.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/settings_keys.h"
#include "components/mailbox/stores/imap_store.h"
#include "components/mailbox/transports/smtp_transport.h"
#include "connector/connector_interface.h"
#include "connector/contract.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/profile.h"
#include "platform/stderr_capture.h"
#include "platform/text.h"

namespace gateway {
namespace {

constexpr char kSettingsFile[] = "Data\\DRIVER.INI";
constexpr char kMailboxSection[] = "Mailbox";
constexpr char kDriverSection[] = "ExchangeOnline";
// The driver's own keys (section ExchangeOnline).
constexpr const char* kDriverKeys[] = {"TraceLog", "alwaysDefCov", "alwaysDefLet", "coversheet",
                                       "letterhead"};

// The connector's parts explain problems on standard error, and the check
// runs them twice: its own probes here, then the component's
// TestConnection with its own copy of the same parts. Each line goes on
// once, before the check's line of the step that told it.
class StderrOnce {
 public:
  // The same line told twice may differ in a time ("after 0 ms").
  static std::string WithoutDigits(const std::string& line) {
    std::string shape;
    for (char c : line) {
      if (c < '0' || c > '9') shape += c;
    }
    return shape;
  }
  ~StderrOnce() {
    Flush();
    capture_.Pass(pending_);  // a last line without its end
  }
  void Flush() {
    if (!capture_.active()) return;
    pending_ += capture_.Take();
    std::string out;
    size_t pos = 0;
    for (size_t end; (end = pending_.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const std::string line = pending_.substr(pos, end + 1 - pos);
      if (told_.insert(WithoutDigits(line)).second) out += line;
    }
    pending_.erase(0, pos);
    capture_.Pass(out);
  }

 private:
  platform::StderrCapture capture_;
  std::string pending_;
  std::set<std::string> told_;
};

class Report {
 public:
  explicit Report(StderrOnce* stderr_once) : stderr_once_(stderr_once) {}
  void Ok(const std::string& what) { Line(what, "ok"); }
  void Wrong(const std::string& what, const std::string& problem) {
    Line(what, problem);
    ++failures_;
  }
  int failures() const { return failures_; }
  // The token endpoint's answer, once asked: IMAP and SMTP share it.
  std::optional<bool> token_ok;
  // Secret files whose own line is wrong: a login that needs one is not
  // blamed on the server that was never asked.
  std::set<std::string> refused_secrets;

 private:
  void Line(const std::string& what, const std::string& text) {
    stderr_once_->Flush();
    std::printf("%s: %s\n", what.c_str(), text.c_str());
    std::fflush(stdout);
  }
  StderrOnce* stderr_once_;
  int failures_ = 0;
};

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// ---- the settings file and its keys ------------------------------------

using platform::EqualsIgnoringCase;

// A settings line's blanks.
std::string_view Trim(std::string_view s) { return platform::Trim(s, " \t\r"); }

// The keys written in the first section of that name, in file order, read
// by the rules the profile reader keeps (platform/profile.h).
std::vector<std::string> SectionKeys(std::string_view text, std::string_view section) {
  std::vector<std::string> keys;
  bool inside = false, seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (inside) break;
      const size_t close = line.find(']');
      inside =
          !seen && EqualsIgnoringCase(
                       Trim(line.substr(1, close == line.npos ? line.npos : close - 1)), section);
      seen = seen || inside;
      continue;
    }
    const size_t eq = line.find('=');
    if (inside && eq != std::string_view::npos) keys.emplace_back(Trim(line.substr(0, eq)));
  }
  return keys;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = ::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        ::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void CheckKeys(const std::string& text, const char* section, const char* const* names, size_t count,
               Report* report, int* unknown) {
  for (const std::string& key : SectionKeys(text, section)) {
    const bool known = std::any_of(names, names + count,
                                   [&](const char* name) { return EqualsIgnoringCase(key, name); });
    if (known) continue;
    ++*unknown;
    report->Wrong("settings key [" + std::string(section) + "] " + key,
                  "unknown; did you mean " + NearestName(key, names, count) + "?");
  }
}

// ---- rights --------------------------------------------------------------

// What the mode bits give the user running the check. Root's power to
// override them is not counted: the service runs as its own user, and a
// check run as root should not pass a folder that user could not write.
struct Rights {
  bool exists = false;
  bool directory = false;
  bool read = false, write = false, search = false;
  mode_t mode = 0;
  uid_t owner = 0;
};

bool InGroup(gid_t gid) {
  if (gid == getegid()) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  return n > 0 && std::find(groups, groups + n, gid) != groups + n;
}

Rights RightsOf(const std::string& path) {
  Rights r;
  struct stat st;
  if (platform::FileCalls().stat(path.c_str(), &st) != 0) return r;
  r.exists = true;
  r.directory = S_ISDIR(st.st_mode);
  r.mode = st.st_mode;
  r.owner = st.st_uid;
  int shift = 0;  // other
  if (st.st_uid == geteuid()) {
    shift = 6;
  } else if (InGroup(st.st_gid)) {
    shift = 3;
  }
  r.read = (st.st_mode >> shift) & 4;
  r.write = (st.st_mode >> shift) & 2;
  r.search = (st.st_mode >> shift) & 1;
  return r;
}

std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string RightsProblem(const std::string& path, const Rights& r, bool need_write) {
  const std::string me = UserName(geteuid());
  return std::string("user ") + me + " may not " + (need_write ? "read and write" : "read") +
         " it (mode " + Octal(r.mode) + ", owner " + UserName(r.owner) + "); chown " + me + " " +
         path + " and chmod u+" + (need_write ? "rwx" : "rx") + " " + path;
}

// ---- folders and files ---------------------------------------------------

// A folder the gateway reads and writes; a Maildir also needs new/ and cur/.
void CheckFolder(const std::string& what, const std::string& path, bool maildir, bool must_exist,
                 Report* report) {
  const Rights r = RightsOf(path);
  if (!r.exists) {
    if (!must_exist) {
      // The gateway makes it: its parent must let it.
      const std::string parent = path.substr(0, path.rfind('/'));
      const Rights p = RightsOf(parent.empty() ? "/" : parent);
      if (p.exists && p.directory && p.write && p.search) {
        report->Ok(what);
      } else {
        report->Wrong(what, "missing, and its folder " + parent +
                                " does not let the gateway make it; mkdir -p " + path);
      }
      return;
    }
    report->Wrong(what, maildir ? "missing; make it a Maildir: mkdir -p " + path + "/new " + path +
                                      "/cur " + path + "/tmp"
                                : "missing; mkdir -p " + path);
    return;
  }
  if (!r.directory) {
    report->Wrong(what, "not a folder; name a folder in the setting");
    return;
  }
  if (!(r.read && r.write && r.search)) {
    report->Wrong(what, RightsProblem(path, r, true));
    return;
  }
  if (maildir) {
    for (const char* sub : {"new", "cur"}) {
      const std::string inner = path + "/" + sub;
      const Rights s = RightsOf(inner);
      if (!s.exists || !s.directory) {
        report->Wrong(what, std::string("not a Maildir (no ") + sub + "/); mkdir -p " + path +
                                "/new " + path + "/cur " + path + "/tmp");
        return;
      }
      if (!(s.read && s.write && s.search)) {
        report->Wrong(what, RightsProblem(inner, s, true));
        return;
      }
    }
  }
  report->Ok(what);
}

// A secret file: present, readable, not empty, and open to its owner alone.
void CheckSecretFile(const std::string& what, const std::string& path, Report* report) {
  const Rights r = RightsOf(path);
  if (!r.exists) {
    report->Wrong(what, "missing; write the secret into it and chmod 600 " + path);
  } else if (r.directory) {
    report->Wrong(what, "a folder, not a file; name the file that holds the secret");
  } else if (r.mode & 077) {
    report->Wrong(what,
                  "mode " + Octal(r.mode) + " lets others than its owner at it; chmod 600 " + path);
  } else if (!r.read) {
    report->Wrong(what, RightsProblem(path, r, false));
  } else if (std::string problem; !mailbox::Secret().Load(path, &problem)) {
    report->Wrong(what, problem);
  } else {
    report->Ok(what);
  }
}

void CheckSecret(const std::string& what, const std::string& path, Report* report) {
  const int failures = report->failures();
  CheckSecretFile(what, path, report);
  if (report->failures() != failures) report->refused_secrets.insert(path);
}

void CheckFile(const std::string& what, const std::string& path, Report* report) {
  const Rights r = RightsOf(path);
  if (!r.exists) {
    report->Wrong(what, "missing; name an existing file");
  } else if (r.directory) {
    report->Wrong(what, "a folder, not a file; name a file");
  } else if (!r.read) {
    report->Wrong(what, RightsProblem(path, r, false));
  } else {
    report->Ok(what);
  }
}

// ---- the driver and the connector ---------------------------------------

void CheckDriver(const std::string& path, Report* report) {
  const std::string what = "driver " + path;
  std::string error;
  const platform::Library library = platform::Library::Open(path, &error);
  if (!library.IsOpen()) {
    report->Wrong(what,
                  "cannot be loaded (" + error + "); reinstall the package or give --driver PATH");
    return;
  }
  const bool whole = library.Symbol("Ordinal101", &error) && library.Symbol("Ordinal103", &error);
  if (whole) {
    report->Ok(what);
  } else {
    report->Wrong(what, "lacks the driver's entries; give the driver library with --driver PATH");
  }
}

// The same for a Graph mailbox, whose faults the graph mailbox line names.
std::string GraphConnectionProblem(int32_t code) {
  switch (code) {
    case 1:
      return "result 1: Graph or the token endpoint cannot be reached or refuses the token; see "
             "the graph mailbox line";
    case 2:
      return "result 2: no token for Graph; see the graph mailbox line";
    case 5:
      return "result 5: the Graph badmail folder cannot be found or made; check "
             "GraphBadmailFolder and the application's Mail.ReadWrite permission";
    case 9:
      return "result 9: the Graph folder cannot be read; see the graph mailbox line";
    case 13:
      return "result 13: OutputDirectory is not a usable folder; see its line";
    default:
      return "result " + std::to_string(code) + "; see the connector's lines on standard error";
  }
}

// What a TestConnection result means to someone setting up the mailbox
// connector, and where to look.
std::string TestConnectionProblem(int32_t code, bool imap) {
  if (!mailbox::ReadSettings().graph_user.empty()) return GraphConnectionProblem(code);
  switch (code) {
    case 1:
      if (imap) {
        return "result 1: a server cannot be reached or refuses the login, or neither Outbox "
               "nor SmtpUrl is set; see the imap inbox and sender lines";
      }
      return "result 1: the server cannot be reached or refuses the login, or neither Outbox "
             "nor SmtpUrl is set; see the sender line";
    case 2:
      if (imap) {
        return "result 2: no usable login for the inbox or the sender (a user without a "
               "secret, or a token the endpoint refused); see the lines above";
      }
      return "result 2: SmtpUser without a readable secret file, or a secret without "
             "SmtpUser; set both";
    case 5:
      if (imap) return "result 5: the Badmail folder cannot be made on the server";
      return "result 5: the Badmail Maildir cannot be made; see the Badmail line";
    case 9:
      if (imap) return "result 9: the Inbox folder cannot be opened; see the imap inbox line";
      return "result 9: the Inbox is not a readable Maildir; see the Inbox line";
    case 13:
      return "result 13: OutputDirectory is not a usable folder; see its line";
    default:
      return "result " + std::to_string(code) + "; see the connector's lines on standard error";
  }
}

// The registry file the component system reads (platform/com.h).
std::string Registry() {
  const char* named = std::getenv("COMPONENT_REGISTRY");
  return named && *named ? named : "/etc/mailgate/components.reg";
}

void CheckConnector(const std::string& library, bool imap, Report* report) {
  const std::string what = "connector component";
  if (!library.empty()) platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, library);
  CoInitializeEx(nullptr, 0);
  platform::ComPtr<IExchangeOnlineConnector> connector;
  const HRESULT made =
      CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr, 1 /* CLSCTX_INPROC_SERVER */,
                       IID_IExchangeOnlineConnector, connector.PutVoid());
  if (FAILED(made) || !connector) {
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(made));
    const std::string why = platform::LastComponentError();
    report->Wrong(what, std::string("cannot be created (") + status +
                            (why.empty() ? "" : ", " + why) +
                            "); name the connector's library in the component registry (" +
                            Registry() + ") or give --connector PATH");
  } else {
    report->Ok(what);
    int32_t result = -1;
    const HRESULT tested = connector->TestConnection(&result);
    if (FAILED(tested)) {
      report->Wrong("connector TestConnection", "the call failed; see the connector's lines above");
    } else if (result != 0) {
      report->Wrong("connector TestConnection", TestConnectionProblem(result, imap));
    } else {
      report->Ok("connector TestConnection");
    }
  }
  connector = platform::ComPtr<IExchangeOnlineConnector>();
  CoUninitialize();
}

// ---- the senders -----------------------------------------------------------

// ---- a hosted inbox and the token endpoint ------------------------------

// True when a protocol with these files of its own logs in with the grant.
bool UsesGrant(const mailbox::Settings& s, const std::string& password_file,
               const std::string& token_file) {
  return password_file.empty() && token_file.empty() && !s.oauth2.client_id.empty();
}

// Asks the token endpoint for a token once; the token stays in the
// process's cache for the logins that follow. False when none came.
bool CheckTokenEndpoint(const mailbox::Settings& s, Report* report) {
  if (report->token_ok) return *report->token_ok;
  report->token_ok = false;
  const std::string url = mailbox::oauth2::TokenUrl(s.oauth2);
  const std::string what = "oauth2 token endpoint " + (url.empty() ? "(none)" : url);
  if (url.empty()) {
    report->Wrong(what,
                  "OAuth2ClientId is set but neither OAuth2Tenant nor OAuth2TokenUrl; set the "
                  "tenant (its domain or ID)");
    return false;
  }
  if (s.oauth2.secret_file.empty() &&
      (s.oauth2.certificate_file.empty() || s.oauth2.key_file.empty())) {
    report->Wrong(what,
                  "no client secret or certificate; set OAuth2SecretFile, or "
                  "OAuth2CertificateFile and OAuth2KeyFile");
    return false;
  }
  // The source refuses a secret file the check found wrong before it asks
  // the endpoint anything; that file's line says why.
  const bool certificate = !s.oauth2.certificate_file.empty() && !s.oauth2.key_file.empty();
  const std::string& secret_file = certificate ? s.oauth2.key_file : s.oauth2.secret_file;
  if (report->refused_secrets.count(secret_file)) {
    report->Wrong(what, std::string("not asked: ") +
                            (certificate ? "OAuth2KeyFile" : "OAuth2SecretFile") +
                            " is refused; see its secret line");
    return false;
  }
  std::unique_ptr<mailbox::CredentialSource> source =
      mailbox::MakeCredentialSource(s.oauth2, "check");
  mailbox::Login login;
  const mailbox::Result got = source->Get(&login);
  if (!got.ok()) mailbox::Complain(got.Text());
  switch (got.code) {
    case connector::kOk:
      report->Ok(what);
      report->token_ok = true;
      return true;
    case connector::kConnectionFailed:
      report->Wrong(what,
                    "cannot be reached (the reason is on standard error); check OAuth2TokenUrl "
                    "or OAuth2Tenant, OAuth2CaFile and that the endpoint runs");
      return false;
    default:
      report->Wrong(what, "refused client " + s.oauth2.client_id +
                              " (the endpoint's reason is on standard error); check "
                              "OAuth2ClientId and " +
                              (s.oauth2.certificate_file.empty()
                                   ? std::string("OAuth2SecretFile")
                                   : std::string("OAuth2CertificateFile with OAuth2KeyFile")));
      return false;
  }
}

// Logs in to the inbox's server and opens its folder.
void CheckImap(const mailbox::Settings& s, Report* report) {
  const std::string what = "imap inbox " + s.inbox;
  if (UsesGrant(s, s.imap_password_file, s.imap_token_file) && !s.imap_user.empty() &&
      !CheckTokenEndpoint(s, report)) {
    report->Wrong(what, "not tried without a token; see the oauth2 token endpoint line");
    return;
  }
  const char* secret_key = !s.imap_token_file.empty()      ? "ImapTokenFile"
                           : !s.imap_password_file.empty() ? "ImapPasswordFile"
                                                           : "the OAuth2 client";
  std::string why;
  switch (mailbox::ProbeImap(s, &why)) {
    case mailbox::ImapProbe::kOk:
      report->Ok(what);
      return;
    case mailbox::ImapProbe::kBadUrl:
      report->Wrong(what,
                    "not a usable URL; write imaps://HOST:993/FOLDER or imap://HOST:143/FOLDER, "
                    "without a user or password in it");
      return;
    case mailbox::ImapProbe::kNoLogin:
      report->Wrong(what,
                    "no usable login (the reason is on standard error); set ImapUser and "
                    "ImapTokenFile, ImapPasswordFile or OAuth2ClientId");
      return;
    case mailbox::ImapProbe::kUnreachable:
      report->Wrong(what, "cannot connect (" + why.substr(0, why.find(" (")) +
                              "); check Inbox, ImapCaFile and that the server runs");
      return;
    case mailbox::ImapProbe::kLoginDenied:
      report->Wrong(what, "the server refused the login of " + s.imap_user +
                              "; check ImapUser and " + secret_key);
      return;
    case mailbox::ImapProbe::kNoFolder:
      report->Wrong(what, why + "; check the folder named in Inbox");
      return;
  }
}

// ---- the senders -----------------------------------------------------------

void CheckSmtp(const mailbox::Settings& s, Report* report) {
  const std::string what = "smtp sender " + s.smtp_url;
  mailbox::SmtpAccount account;
  account.url = s.smtp_url;
  account.user = s.smtp_user;
  account.ca_file = s.smtp_ca_file;
  account.timeout_seconds = s.smtp_timeout_seconds;
  // The sender logs in only as a named user: a secret without one is not
  // used, and the sender refuses to send.
  if (account.user.empty() && (!s.smtp_token_file.empty() || !s.smtp_password_file.empty())) {
    report->Wrong(what,
                  std::string(s.smtp_token_file.empty() ? "SmtpPasswordFile" : "SmtpTokenFile") +
                      " is set without SmtpUser; set SmtpUser to the login the secret is for");
    return;
  }
  mailbox::Secret password, token;
  const char* secret_key = "SmtpPasswordFile";
  std::unique_ptr<mailbox::CredentialSource> grant;
  mailbox::Login login;
  if (!s.smtp_token_file.empty()) {
    secret_key = "SmtpTokenFile";
    if (token.Load(s.smtp_token_file)) account.token = &token;
  } else if (!s.smtp_password_file.empty()) {
    if (password.Load(s.smtp_password_file)) account.password = &password;
  } else if (!account.user.empty() && UsesGrant(s, "", "")) {
    secret_key = "the OAuth2 client";
    if (!CheckTokenEndpoint(s, report)) {
      report->Wrong(what, "not tried without a token; see the oauth2 token endpoint line");
      return;
    }
    grant = mailbox::MakeCredentialSource(s.oauth2, account.user);
    const mailbox::Result got = grant->Get(&login);
    if (got.ok()) {
      account.token = login.secret;
    } else {
      mailbox::Complain(got.Text());
    }
  }
  if (!account.user.empty() && !account.token && !account.password) {
    report->Wrong(what, std::string("SmtpUser is set without a readable secret; set ") +
                            secret_key + " to a file holding it");
    return;
  }
  std::string why;
  switch (mailbox::SmtpCheck(account, &why)) {
    case mailbox::SmtpStatus::kOk:
      report->Ok(what);
      return;
    case mailbox::SmtpStatus::kBadUrl:
      report->Wrong(what,
                    "not a usable URL; write smtp://HOST:587 or smtps://HOST:465, "
                    "without a user or password in it");
      return;
    case mailbox::SmtpStatus::kUnreachable:
      // libcurl's fixed text only: its detail names times that differ per run.
      report->Wrong(what, "cannot connect (" + why.substr(0, why.find(" (")) +
                              "); check SmtpUrl, SmtpCaFile and that the server runs");
      return;
    case mailbox::SmtpStatus::kLoginDenied:
      report->Wrong(what, "the server refused the login of " + account.user +
                              "; check SmtpUser and " + secret_key);
      return;
    case mailbox::SmtpStatus::kRejected:
      report->Wrong(what, "the server answered but the session failed (" + why + ")");
      return;
  }
}

// A Graph mailbox, for received and sent mail alike: a token, then its
// folder read with it. Graph's own words, never a token, are on standard
// error.
void CheckGraph(const mailbox::Settings& s, Report* report) {
  const std::string folder = s.graph_folder.empty() ? "inbox" : s.graph_folder;
  const std::string what = "graph mailbox " + s.graph_user + " folder " + folder;
  const std::string login = !s.graph_token_file.empty() ? "GraphTokenFile" : "the OAuth2 client";
  long status = 0;
  switch (mailbox::ProbeGraph(s, &status)) {
    case mailbox::GraphProbe::kOk:
      report->Ok(what);
      return;
    case mailbox::GraphProbe::kNoToken:
      report->Wrong(what, s.graph_token_file.empty() && s.oauth2.client_id.empty()
                              ? "no way to log in; set GraphTokenFile, or OAuth2ClientId with "
                                "OAuth2Tenant and OAuth2SecretFile"
                              : "no token (the reason is on standard error); check " + login);
      return;
    case mailbox::GraphProbe::kTokenUnreachable:
      report->Wrong(what,
                    "the token endpoint cannot be reached; check OAuth2TokenUrl or "
                    "OAuth2Tenant, OAuth2CaFile and that the endpoint runs");
      return;
    case mailbox::GraphProbe::kUnreachable:
      report->Wrong(what,
                    "Graph cannot be reached (the reason is on standard error); check "
                    "GraphUrl, GraphCaFile and the network");
      return;
    case mailbox::GraphProbe::kRefused:
      report->Wrong(what, "Graph refused " + login + " (" + std::to_string(status) +
                              "); grant the application Mail.ReadWrite and Mail.Send and let "
                              "its access policy reach " +
                              s.graph_user);
      return;
    case mailbox::GraphProbe::kNoFolder:
      report->Wrong(what, "no such user or folder; check GraphUser and GraphFolder");
      return;
    case mailbox::GraphProbe::kFailed:
      report->Wrong(
          what, "Graph answered " + std::to_string(status) + " (its reason is on standard error)");
      return;
  }
}

// The ways out for sent mail, and what they log in with. Where the settings
// name an OAuth2 token endpoint, its probe goes first here: a source made by
// MakeCredentialSource (credentials.h) and one Get, kCredentialsMissing
// reported as "the endpoint refused the client; check the client and its
// secret", kConnectionFailed as "cannot reach it". A Graph sender gets a
// probe beside CheckSmtp, behind the keys that name it.
void CheckSenders(const mailbox::Settings& s, Report* report) {
  if (!s.graph_user.empty()) {
    CheckGraph(s, report);
  } else if (!s.smtp_url.empty()) {
    CheckSmtp(s, report);
  } else if (s.outbox.empty()) {
    report->Wrong("sender", "neither SmtpUrl nor Outbox is set; set one of them in [Mailbox]");
  }
}

}  // namespace

std::string NearestName(std::string_view name, const char* const* names, size_t count) {
  std::string best;
  size_t best_distance = static_cast<size_t>(-1);
  for (size_t i = 0; i < count; ++i) {
    const size_t d = EditDistance(name, names[i]);
    if (d < best_distance) {
      best_distance = d;
      best = names[i];
    }
  }
  return best;
}

int RunCheck(const CheckSetup& setup) {
  StderrOnce stderr_once;
  Report report(&stderr_once);
  CheckDriver(setup.driver, &report);

  const std::string settings_path = mailbox::AbsoluteSettingPath(kSettingsFile);
  std::string text;
  {
    platform::File file = platform::File::Open(settings_path, platform::File::Mode::kRead,
                                               platform::File::Share::kShared);
    if (!file.IsOpen() || !file.ReadToEnd(&text)) {
      report.Wrong("settings file " + settings_path,
                   "cannot be read (" + platform::ErrorText(errno) +
                       "); copy the example settings there "
                       "(/usr/share/doc/mailgate/examples/DRIVER.INI)");
    } else {
      report.Ok("settings file " + settings_path);
    }
  }
  size_t count = 0;
  const mailbox::KnownKey* keys = mailbox::MailboxKeys(&count);
  std::vector<const char*> mailbox_names;
  for (size_t i = 0; i < count; ++i) mailbox_names.push_back(keys[i].name);
  int unknown = 0;
  CheckKeys(text, kDriverSection, kDriverKeys, sizeof kDriverKeys / sizeof kDriverKeys[0], &report,
            &unknown);
  CheckKeys(text, kMailboxSection, mailbox_names.data(), mailbox_names.size(), &report, &unknown);
  if (!text.empty() && unknown == 0) report.Ok("settings keys");

  CheckFolder("folder Data " + setup.data_dir.substr(0, setup.data_dir.size() - 1),
              setup.data_dir.substr(0, setup.data_dir.size() - 1), false, true, &report);

  // mailgate makes the store when it is missing.
  const std::string store = setup.store.substr(0, setup.store.size() - 1);
  CheckFolder("folder store " + store, store, false, false, &report);

  // Each folder and file the settings name, by the kind of its key. A
  // Graph mailbox, or an inbox on an IMAP server, has no inbox folder here:
  // its line comes from Graph or from a login.
  const mailbox::Settings settings = mailbox::ReadSettings();
  const bool graph = !settings.graph_user.empty();
  const bool imap = !graph && mailbox::InboxIsImap(settings);
  for (size_t i = 0; i < count; ++i) {
    const mailbox::KnownKey& key = keys[i];
    if ((graph || imap) &&
        (EqualsIgnoringCase(key.name, "Inbox") || EqualsIgnoringCase(key.name, "Badmail"))) {
      continue;
    }
    std::string value;
    if (!platform::FindProfileValue(text, kMailboxSection, key.name, &value) ||
        Trim(value).empty()) {
      if ((key.kind == mailbox::KeyKind::kMaildir || key.kind == mailbox::KeyKind::kFolder) &&
          key.must_exist) {
        report.Wrong(std::string("setting [Mailbox] ") + key.name,
                     "not set; name its folder in the settings file");
      }
      continue;
    }
    const std::string path = mailbox::AbsoluteSettingPath(std::string(Trim(value)));
    const std::string what = std::string(key.name) + " " + path;
    switch (key.kind) {
      case mailbox::KeyKind::kMaildir:
        CheckFolder("folder " + what, path, true, key.must_exist, &report);
        break;
      case mailbox::KeyKind::kFolder:
        CheckFolder("folder " + what, path, false, key.must_exist, &report);
        break;
      case mailbox::KeyKind::kSecretFile:
        CheckSecret("secret " + what, path, &report);
        break;
      case mailbox::KeyKind::kFile:
        CheckFile("file " + what, path, &report);
        break;
      case mailbox::KeyKind::kText:
      case mailbox::KeyKind::kUrl:
        break;
    }
  }

  if (imap) CheckImap(settings, &report);
  CheckConnector(setup.connector, imap, &report);
  CheckSenders(settings, &report);
  return report.failures() == 0 ? 0 : 3;
}

}  // namespace gateway
