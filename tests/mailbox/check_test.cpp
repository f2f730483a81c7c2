// `mailgate check` against servers that refuse as Microsoft's services do:
// the token service with its AADSTS codes, an IMAP server that takes the
// login but opens no mailbox (hostile_imap.py), an SMTP server with SMTP
// AUTH switched off, and the Graph contract server keeping an application
// out of the mailbox. Each refusal gets the line that says what is wrong in
// the tenant and what mends it.
#include "components/mailbox/check.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "components/mailbox/auth/credential_expiry.h"
#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/servers.h"
#include "tests/support/process.h"

namespace mailbox_test {
namespace {

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// NAME-cert.pem and NAME-key.pem (RSA, 0600) in `dir`: a self-signed
// certificate valid from now for `days` days, or, with `days` 0, one that
// ended in 2020 (openssl ca sets the dates that openssl req cannot).
bool MakeClientCertificate(const std::string& dir, const std::string& name, int days) {
  const std::string base = dir + "/" + name;
  if (days > 0) {
    return Shell("openssl req -x509 -newkey rsa:2048 -nodes -days " + std::to_string(days) +
                 " -subj /CN=" + name + " -keyout " + base + "-key.pem -out " + base +
                 "-cert.pem") &&
           chmod((base + "-key.pem").c_str(), 0600) == 0;
  }
  const std::string ca = dir + "/" + name + "-ca";
  return platform::MakeDirectories(ca) && WriteFileMode(ca + "/index.txt", "", 0644) &&
         WriteFileMode(ca + "/serial", "01\n", 0644) &&
         WriteFileMode(ca + "/ca.cnf",
                       "[ca]\ndefault_ca = c\n[c]\ndatabase = " + ca +
                           "/index.txt\nnew_certs_dir = " + ca + "\nserial = " + ca +
                           "/serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n",
                       0644) &&
         Shell("openssl req -new -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + base +
               "-key.pem -out " + ca + "/req.csr") &&
         Shell("openssl ca -batch -config " + ca + "/ca.cnf -selfsign -keyfile " + base +
               "-key.pem -in " + ca +
               "/req.csr -startdate 20200101000000Z -enddate "
               "20200201000000Z -notext -out " +
               base + "-cert.pem") &&
         chmod((base + "-key.pem").c_str(), 0600) == 0;
}

// The answer SMTP gives for a mailbox with SMTP AUTH switched off.
constexpr char kSmtpAuthDisabled[] =
    "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled for the "
    "Mailbox. Visit https://aka.ms/smtp_auth_disabled for more information.";

TEST(TenantFaultTest, KnowsRefusalsByTheirMarkers) {
  const struct {
    const char* answer;
    const char* begins;  // empty: not known
  } rows[] = {
      {"the token endpoint refused client x (HTTP 401): invalid_client: AADSTS7000222: The "
       "provided client secret keys for app 'x' are expired.",
       "the client secret has expired (AADSTS7000222)"},
      // A code is matched whole: 700022 is a malformed scope, not an expired secret.
      {"invalid_scope: AADSTS700022: The provided value for the input parameter scope", ""},
      {"invalid_client: AADSTS70002: Error validating credentials", ""},
      {"A3 BAD User is authenticated but not connected.",
       "the login was taken but the mailbox not opened"},
      {"535 5.7.139 Authentication unsuccessful, the request did not meet the criteria",
       "Exchange Online refused the SMTP login (535 5.7.139)"},
      {"403 ErrorAccessDenied", "Exchange Online keeps the application out of fax@example.com"},
      {"535 5.7.8 Authentication credentials invalid", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    const std::string line = mailbox::TenantFault(row.answer, kMailUser);
    EXPECT_EQ(line.substr(0, std::string(row.begins).size()), row.begins) << line;
    EXPECT_EQ(line.empty(), *row.begins == '\0') << line;
    EXPECT_EQ(line.find("{mailbox}"), std::string::npos) << line;
  }
}

// The check's and the service's levels, at their edges, and the service's
// warning told once a day.
TEST(CredentialExpiryTest, WarnsFromThirtyDaysAndFailsFromFourteen) {
  using mailbox::ExpiryLevel;
  constexpr int64_t kDay = 86400, kNow = 1800000000;
  const struct {
    int64_t ends;
    ExpiryLevel level;
    const char* text;
  } rows[] = {
      {kNow + 31 * kDay, ExpiryLevel::kOk, "valid for 31 more days, until 2027-02-15"},
      {kNow + 30 * kDay + 1, ExpiryLevel::kWarn, "expires in 30 days, on 2027-02-14"},
      {kNow + 15 * kDay, ExpiryLevel::kWarn, "expires in 15 days, on 2027-01-30"},
      {kNow + 15 * kDay - 1, ExpiryLevel::kFail, "expires in 14 days, on 2027-01-30"},
      {kNow + 1, ExpiryLevel::kFail, "expires today, on 2027-01-15"},
      {kNow, ExpiryLevel::kFail, "expired on 2027-01-15"},
      {kNow - 3 * kDay, ExpiryLevel::kFail, "expired on 2027-01-12"},
  };
  for (const auto& row : rows) {
    const mailbox::Expiry e = mailbox::ExpiryAt(row.ends, kNow);
    EXPECT_EQ(e.level, row.level) << row.text;
    EXPECT_EQ(mailbox::ExpiryText(e), row.text);
  }
  int64_t at = 0;
  for (const char* wrong :
       {"2027-02-29", "2027-13-01", "27-01-01", "2027-1-01", "", "2027-01-0x"}) {
    EXPECT_FALSE(mailbox::ParseExpiryDate(wrong, &at)) << wrong;
  }
  ASSERT_TRUE(mailbox::ParseExpiryDate("2028-02-29", &at));
  EXPECT_EQ(mailbox::DateText(at), "2028-02-29");

  mailbox::OAuth2Settings s;
  s.client_id = "once-a-day";
  s.secret_file = "/nonexistent";
  s.secret_expires = "2027-02-05";  // 20 days after kNow's day
  const std::string warning = mailbox::DueExpiryWarning(s, kNow);
  EXPECT_EQ(warning,
            "the OAuth2 client secret of client once-a-day expires in 20 days, on 2027-02-05; add "
            "a new one to the app registration, write its Value into OAuth2SecretFile and its "
            "expiry date into OAuth2SecretExpires");
  EXPECT_EQ(mailbox::DueExpiryWarning(s, kNow + 3600), "") << "told already today";
  EXPECT_NE(mailbox::DueExpiryWarning(s, kNow + kDay), "") << "a day later";
  s.secret_expires = "2027-06-05";
  EXPECT_EQ(mailbox::DueExpiryWarning(s, kNow + 2 * kDay), "") << "far from its end";
}

class CheckRefusalTest : public MailboxTest {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-check");
    std::string error;
    ASSERT_TRUE(MakeCertificates(certs(), &error)) << error;
    tokens_ = new TokenService();
    ASSERT_TRUE(tokens_->Start(certs(), &error)) << error;
    for (const auto& [name, days] : std::vector<std::pair<std::string, int>>{
             {"lasting", 400}, {"ending", 20}, {"nearly-ended", 10}, {"ended", 0}}) {
      ASSERT_TRUE(MakeClientCertificate(certs(), name, days)) << name;
    }
    smtp_ = new SmtpService();
    ASSERT_TRUE(
        smtp_->Start(certs(), tokens_->TokenUrl(), certs() + "/spool", &error, kSmtpAuthDisabled))
        << error;
    graph_ = new GraphServer();
    ASSERT_TRUE(graph_->Start(certs(), tokens_, &error)) << error;
    imap_ = new ServerProcess();
    ASSERT_TRUE(imap_->Start(
        {"/usr/bin/python3", HOSTILE_IMAP_SCRIPT, "--cert", certs() + "/server-cert.pem", "--key",
         certs() + "/server-key.pem", "--events", certs() + "/imap.jsonl", "--mode", "unconnected",
         "--lifetime", "600"},
        certs() + "/imap.log", true, &error))
        << error;
  }
  static void TearDownTestSuite() {
    delete imap_;
    delete graph_;
    delete smtp_;
    delete tokens_;
    delete scratch_;
    imap_ = nullptr;
    graph_ = nullptr;
    smtp_ = nullptr;
    tokens_ = nullptr;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(imap_, nullptr);
    ASSERT_TRUE(platform::MakeDirectories(Path("secrets")));
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"client-secret", kClientSecret},
             {"wrong-secret", "the-secret-id-not-its-value"},
             {"password", kMailPassword}}) {
      ASSERT_TRUE(WriteFileMode(Path("secrets/" + name), text + "\n", 0600));
    }
    WriteFile("components.reg", "");
  }

  static std::string certs() { return scratch_->path(); }
  static std::string Ca() { return certs() + "/ca.pem"; }
  static std::string ImapUrl() {
    return "imaps://localhost:" + std::to_string(imap_->port()) + "/INBOX";
  }

  // The IMAP inbox logged in to with the OAuth2 client; `first` goes in
  // front, so its keys win.
  static std::string ImapSection(const std::string& first) {
    return "[Mailbox]\r\n" + first + "Inbox=" + ImapUrl() +
           "\r\nOutputDirectory=mailbox\\received\r\nOutbox=mailbox\\outbox\r\n"
           "Address=fax@example.com\r\nImapUser=fax@example.com\r\nImapCaFile=" +
           Ca() + "\r\nOAuth2TokenUrl=" + tokens_->TokenUrl() + "\r\nOAuth2CaFile=" + Ca() +
           "\r\nOAuth2ClientId=" + kSecretClient +
           "\r\nOAuth2SecretFile=secrets\\client-secret\r\n";
  }

  testing_support::Outcome Check() {
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
    testing_support::Outcome run = testing_support::RunProgram(
        MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "check"}, "",
        Path("stdout"), Path("stderr"));
    unsetenv("COMPONENT_REGISTRY");
    return run;
  }

  static ScratchFolder* scratch_;
  static TokenService* tokens_;
  static SmtpService* smtp_;
  static GraphServer* graph_;
  static ServerProcess* imap_;
};

ScratchFolder* CheckRefusalTest::scratch_ = nullptr;
TokenService* CheckRefusalTest::tokens_ = nullptr;
SmtpService* CheckRefusalTest::smtp_ = nullptr;
GraphServer* CheckRefusalTest::graph_ = nullptr;
ServerProcess* CheckRefusalTest::imap_ = nullptr;

TEST_F(CheckRefusalTest, TokenEndpointRefusalsNameTheirMend) {
  const std::string endpoint = "oauth2 token endpoint " + tokens_->TokenUrl() + ": ";
  const std::string tenant_url =
      "https://localhost:" + std::to_string(tokens_->port()) + "/nowhere.example/oauth2/v2.0/token";
  const struct {
    const char* name;
    std::string first;
    std::string config;
    std::string line;
  } rows[] = {
      // The authority host makes the tenant's token URL.
      {"tenant unknown",
       "OAuth2TokenUrl=\r\nOAuth2Tenant=nowhere.example\r\nOAuth2AuthorityHost=localhost:" +
           std::to_string(tokens_->port()) + "\r\n",
       R"({"tenants": ["contoso.example"]})",
       "oauth2 token endpoint " + tenant_url +
           ": the tenant is not found in this cloud (AADSTS90002); set OAuth2Tenant to the "
           "Directory (tenant) ID shown on the app registration's Overview page, and "
           "OAuth2AuthorityHost to the sign-in host of the tenant's cloud"},
      {"client unknown", "OAuth2ClientId=3f1c-object-id\r\n", "{}",
       endpoint +
           "the application is not found in the tenant (AADSTS700016); set OAuth2ClientId to "
           "the Application (client) ID shown on the app registration's Overview page, and "
           "OAuth2Tenant to the tenant it is registered in"},
      {"secret expired", "", R"({"secret_expired": true})",
       endpoint +
           "the client secret has expired (AADSTS7000222); add a new client secret under App "
           "registrations > Certificates & secrets, write its Value into OAuth2SecretFile and "
           "its expiry date into OAuth2SecretExpires"},
      {"secret wrong", "OAuth2SecretFile=secrets\\wrong-secret\r\n", "{}",
       endpoint + "the client secret is not the application's (AADSTS7000215); write the secret's "
                  "Value, not its Secret ID, into OAuth2SecretFile"},
      {"certificate not uploaded",
       "OAuth2ClientId=" + std::string(kCertificateClient) + "\r\nOAuth2CertificateFile=" +
           certs() + "/lasting-cert.pem\r\nOAuth2KeyFile=" + certs() + "/lasting-key.pem\r\n",
       "{}",
       endpoint + "the application does not hold this certificate (AADSTS700027): it was never "
                  "uploaded, or has expired there; upload OAuth2CertificateFile under App "
                  "registrations > Certificates & secrets > Certificates"},
      {"consent missing", "", R"({"consent_missing": true})",
       endpoint + "no administrator has consented to the application's permissions (AADSTS65001); "
                  "grant admin consent for the tenant under App registrations > API permissions"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tokens_->Configure(3600, kClientSecret, 0, row.config);
    WriteMailboxSettings(ImapSection(row.first));
    const testing_support::Outcome run = Check();
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_NE(run.out.find(row.line + "\n"), std::string::npos) << row.line << "\n" << run.out;
    EXPECT_EQ(run.out.find(kClientSecret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kClientSecret), std::string::npos) << run.err;
  }
  tokens_->Configure(3600, kClientSecret);
}

// Exchange Online takes the login, then opens no mailbox for a service
// principal without rights on it; its SMTP refuses every login while SMTP
// AUTH is off for the mailbox.
TEST_F(CheckRefusalTest, MailProtocolRefusalsNameTheirMend) {
  WriteMailboxSettings(ImapSection("ImapPasswordFile=secrets\\password\r\nSmtpUrl=" + smtp_->Url() +
                                   "\r\nSmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\"
                                   "password\r\nSmtpCaFile=" +
                                   Ca() + "\r\n"));
  const testing_support::Outcome run = Check();
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  const std::string lines[] = {
      "imap inbox " + ImapUrl() +
          ": the login was taken but the mailbox not opened (User is authenticated but not "
          "connected): most often the service principal has no rights on fax@example.com, or "
          "was made with the App registration's object ID instead of the Enterprise "
          "application's; in Exchange Online PowerShell run New-ServicePrincipal -AppId "
          "<Application ID> -ObjectId <Object ID from Enterprise applications>, then "
          "Add-MailboxPermission -Identity fax@example.com -User <ServicePrincipal ID> "
          "-AccessRights FullAccess",
      "smtp sender " + smtp_->Url() +
          ": SMTP AUTH is disabled for fax@example.com or its organization (535 5.7.139); in "
          "Exchange Online PowerShell run Set-CASMailbox -Identity fax@example.com "
          "-SmtpClientAuthenticationDisabled $false",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find(kMailPassword), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find(kMailPassword), std::string::npos) << run.err;
}

// The application's token is good, but no role assignment of it reaches
// this mailbox: Graph answers 403 ErrorAccessDenied.
TEST_F(CheckRefusalTest, GraphAccessDeniedNamesTheRoleAssignment) {
  const std::string other_mailbox = std::string(R"({"clients": {")") + kSecretClient +
                                    R"(": {"secret": ")" + kClientSecret +
                                    R"(", "mailbox": "someone-else@example.com"}}})";
  tokens_->Configure(3600, kClientSecret, 0, other_mailbox);
  WriteMailboxSettings(std::string("[Mailbox]\r\nOutputDirectory=mailbox\\received\r\n") +
                       "Address=fax@example.com\r\nGraphUser=" + kMailUser +
                       "\r\nGraphUrl=" + graph_->BaseUrl() + "\r\nGraphCaFile=" + Ca() +
                       "\r\nOAuth2CaFile=" + Ca() + "\r\nOAuth2TokenUrl=" + tokens_->TokenUrl() +
                       "\r\nOAuth2ClientId=" + kSecretClient +
                       "\r\nOAuth2SecretFile=secrets\\client-secret\r\n");
  const testing_support::Outcome run = Check();
  tokens_->Configure(3600, kClientSecret);
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  const std::string line =
      std::string("graph mailbox ") + kMailUser +
      " folder inbox: Exchange Online keeps the application out of fax@example.com (403 "
      "ErrorAccessDenied): no role assignment of the application has a management scope that "
      "holds it; run New-ManagementRoleAssignment -App <Object ID from Enterprise applications> "
      "-Role \"Application Mail.ReadWrite\" -CustomResourceScope <scope>, the same with "
      "\"Application Mail.Send\", then Test-ServicePrincipalAuthorization -Identity "
      "<Application ID> -Resource fax@example.com";
  EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
}

// How long the certificate remains valid, and the client secret whose
// expiry date is written down: ok, a warning from 30 days before, a failure
// from 14 and after; a key that is not the certificate's is refused.
TEST_F(CheckRefusalTest, CredentialsTellHowLongTheyLast) {
  auto certificate = [](const std::string& name, const std::string& key) {
    return "OAuth2CertificateFile=" + certs() + "/" + name +
           "-cert.pem\r\nOAuth2KeyFile=" + certs() + "/" + key + "-key.pem\r\n";
  };
  auto what = [](const std::string& name) {
    return "oauth2 certificate " + certs() + "/" + name + "-cert.pem: ";
  };
  auto in_days = [](int64_t days) { return mailbox::DateText(std::time(nullptr) + days * 86400); };
  const std::string renew =
      "; make a new certificate, upload it under App registrations > Certificates & secrets > "
      "Certificates and name it in OAuth2CertificateFile with its key in OAuth2KeyFile";
  const std::string new_secret =
      "; add a new client secret under App registrations > Certificates & secrets, write its "
      "Value into OAuth2SecretFile and its expiry date into OAuth2SecretExpires";
  const std::string secret = "oauth2 client secret OAuth2SecretExpires ";
  const struct {
    const char* name;
    std::string first;
    bool failed;
    std::string line;
  } rows[] = {
      {"lasting certificate", certificate("lasting", "lasting"), false,
       what("lasting") + "ok; valid for 399 more days, until " + in_days(400)},
      {"certificate ending", certificate("ending", "ending"), false,
       what("ending") + "ok; expires in 19 days, on " + in_days(20) + renew},
      {"certificate nearly ended", certificate("nearly-ended", "nearly-ended"), true,
       what("nearly-ended") + "expires in 9 days, on " + in_days(10) + renew},
      {"certificate ended", certificate("ended", "ended"), true,
       what("ended") + "expired on 2020-02-01" + renew},
      {"key of another certificate", certificate("lasting", "ending"), true,
       what("lasting") + "the key " + certs() +
           "/ending-key.pem does not belong to the "
           "certificate " +
           certs() +
           "/lasting-cert.pem; name in OAuth2KeyFile the key the "
           "certificate was made with, and upload that certificate to the app registration"},
      {"secret lasting", "OAuth2SecretExpires=" + in_days(100) + "\r\n", false,
       secret + in_days(100) + ": ok; valid for 99 more days, until " + in_days(100)},
      {"secret ending", "OAuth2SecretExpires=" + in_days(25) + "\r\n", false,
       secret + in_days(25) + ": ok; expires in 24 days, on " + in_days(25) + new_secret},
      {"secret ended", "OAuth2SecretExpires=2026-01-31\r\n", true,
       secret + "2026-01-31: expired on 2026-01-31" + new_secret},
      {"secret date unreadable", "OAuth2SecretExpires=31.01.2027\r\n", true,
       secret + "31.01.2027: not a date; write the secret's expiry date as the portal shows "
                "it, as YYYY-MM-DD"},
  };
  // The IMAP server of this suite opens no mailbox: the inbox line fails
  // whatever the credentials, so only the credential's line is judged.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteMailboxSettings(ImapSection(row.first));
    const testing_support::Outcome run = Check();
    EXPECT_NE(run.out.find(row.line + "\n"), std::string::npos) << row.line << "\n" << run.out;
  }
}

// The service, with standard error the journal's stream: a warning (<4>) a
// day for a certificate near its end, and one error line (<3>) for a grant
// refused because the secret expired, however many polls it lasts.
TEST_F(CheckRefusalTest, WatchWarnsOfCredentialsInTheJournal) {
  const struct {
    const char* name;
    std::string first, config, line;
    size_t most;  // lines that begin with `line` in three polls and more
  } rows[] = {
      {"certificate ending",
       "OAuth2ClientId=" + std::string(kCertificateClient) + "\r\nOAuth2CertificateFile=" +
           certs() + "/ending-cert.pem\r\nOAuth2KeyFile=" + certs() + "/ending-key.pem\r\n",
       std::string(R"({"clients": {")") + kCertificateClient + R"(": {"certificate": ")" + certs() +
           R"(/ending-cert.pem", "mailbox": "fax@example.com"}}})",
       "<4>mailbox connector: the OAuth2 certificate " + certs() +
           "/ending-cert.pem of client client-with-certificate expires in 19 days, on " +
           mailbox::DateText(std::time(nullptr) + 20 * 86400) +
           "; upload a new certificate to the app registration and name it in "
           "OAuth2CertificateFile\n",
       1},
      {"secret expired", "", R"({"secret_expired": true})",
       "<3>mailbox connector: the OAuth2 client secret of client client-with-secret has expired, "
       "and the token endpoint refuses it; add a new one to the app registration, write its "
       "Value into OAuth2SecretFile and its expiry date into OAuth2SecretExpires (",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tokens_->Configure(3600, kClientSecret, 0, row.config);
    WriteMailboxSettings(ImapSection(row.first));
    WriteFile("stderr", "");
    struct stat st;
    ASSERT_EQ(stat(Path("stderr").c_str(), &st), 0);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
           1);
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
    const pid_t pid = testing_support::StartProgram(
        MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "poll", "--watch", "1"},
        Path("stdout"), Path("stderr"));
    unsetenv("COMPONENT_REGISTRY");
    unsetenv("JOURNAL_STREAM");
    ASSERT_GT(pid, 0);
    // Three polls or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    kill(pid, SIGTERM);
    EXPECT_EQ(testing_support::WaitForExit(pid), 0);
    const std::string err = ReadBinary(Path("stderr"));
    // Lines that begin with it: the refusal's reason follows the
    // expired line, and the token cache adds when it will ask again.
    size_t count = 0;
    for (size_t at = err.find(row.line); at != std::string::npos; at = err.find(row.line, at + 1)) {
      ++count;
    }
    EXPECT_GE(count, 1u) << row.line << "\n" << err;
    EXPECT_LE(count, row.most) << row.line << "\n" << err;
    EXPECT_NE(err.find("<6>mailgate: stopping on SIGTERM\n"), std::string::npos) << err;
    // Every line carries its priority.
    for (size_t pos = 0, end; (end = err.find('\n', pos)) != std::string::npos; pos = end + 1) {
      EXPECT_EQ(err[pos], '<') << err.substr(pos, end - pos);
    }
  }
  tokens_->Configure(3600, kClientSecret);
}

}  // namespace
}  // namespace mailbox_test
