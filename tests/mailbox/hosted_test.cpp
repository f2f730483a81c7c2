// The mailbox connector over a hosted mailbox, end to end: the driver
// loaded with dlopen polls an IMAP folder on Dovecot and sends a record over
// SMTP, both logged in with tokens of the OAuth2 client-credentials grant
// from the token service; the connection test's result codes; and one
// `mailgate poll` of a thousand mails that logs in once.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "components/mailbox/mime_read.h"
#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/servers.h"
#include "tests/support/process.h"

namespace mailbox_test {
namespace {

class HostedMailboxTest : public MailboxTest {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-hosted");
    std::string error;
    ASSERT_TRUE(MakeCertificates(certs(), &error)) << error;
    tokens_ = new TokenService();
    ASSERT_TRUE(tokens_->Start(certs(), &error)) << error;
    dovecot_ = new Dovecot();
    DovecotOptions options;
    options.token_port = tokens_->port();
    options.certificates = certs();
    ASSERT_TRUE(dovecot_->Start(certs() + "/dovecot", options, &error)) << error;
    smtp_ = new SmtpService();
    ASSERT_TRUE(smtp_->Start(certs(), tokens_->TokenUrl(), certs() + "/spool", &error)) << error;
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete dovecot_;
    delete tokens_;
    delete scratch_;
    smtp_ = nullptr;
    dovecot_ = nullptr;
    tokens_ = nullptr;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(smtp_, nullptr);
    tokens_->Configure(3600, kClientSecret);
    ASSERT_TRUE(platform::MakeDirectories(Path("secrets")));
    ASSERT_TRUE(
        WriteFileMode(Path("secrets/client-secret"), std::string(kClientSecret) + "\n", 0600));
  }

  static std::string certs() { return scratch_->path(); }

  // A [Mailbox] section reading `folder` over imaps and sending over SMTP
  // with STARTTLS, both with the OAuth2 client `client`. The lines of
  // `first` go in front, so they win over the same keys below (the first
  // key of a name is the one read).
  std::string Section(const std::string& folder, const std::string& client = kSecretClient,
                      const std::string& first = "") const {
    std::string s = "[Mailbox]\r\n" + first + "Inbox=" + dovecot_->ImapsUrl(folder) +
                    "\r\nBadmail=Badmail\r\nOutputDirectory=mailbox\\received\r\n"
                    "ImapUser=fax@example.com\r\nImapCaFile=" +
                    certs() + "/ca.pem\r\nImapTimeout=20\r\nSmtpUrl=" + smtp_->Url() +
                    "\r\nSmtpUser=fax@example.com\r\nSmtpCaFile=" + certs() +
                    "/ca.pem\r\nSmtpTimeout=20\r\nAddress=Fax Gateway <fax@example.com>\r\n"
                    "OAuth2TokenUrl=" +
                    tokens_->TokenUrl() + "\r\nOAuth2CaFile=" + certs() +
                    "/ca.pem\r\nOAuth2ClientId=" + client + "\r\n";
    if (client == kCertificateClient) {
      s += "OAuth2CertificateFile=" + certs() + "/client-cert.pem\r\nOAuth2KeyFile=" + certs() +
           "/client-key.pem\r\n";
    } else {
      s += "OAuth2SecretFile=secrets\\client-secret\r\n";
    }
    return s;
  }

  // The example mailbox delivered into a folder of the server, oldest first.
  static void DeliverExamplesTo(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* sub : {"new", "cur"}) {
      std::vector<std::string> names;
      platform::ListDirectory(ExampleFile("inbox/") + sub, &names);
      for (const std::string& n : names) {
        files.push_back({n, ReadBinary(ExampleFile("inbox/") + sub + "/" + n)});
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& [name, content] : files) dovecot_->Deliver(folder, name, content);
  }

  int32_t TestConnection() {
    auto c = NewConnector();
    int32_t result = -99;
    if (c) c->TestConnection(&result);
    return result;
  }

  static ScratchFolder* scratch_;
  static TokenService* tokens_;
  static Dovecot* dovecot_;
  static SmtpService* smtp_;
};
ScratchFolder* HostedMailboxTest::scratch_ = nullptr;
TokenService* HostedMailboxTest::tokens_ = nullptr;
Dovecot* HostedMailboxTest::dovecot_ = nullptr;
SmtpService* HostedMailboxTest::smtp_ = nullptr;

TEST_F(HostedMailboxTest, ExampleMailboxIsPolledOverImapWithACertificateClient) {
  DeliverExamplesTo("Examples");
  WriteMailboxSettings(Section("Examples", kCertificateClient));
  const int grants = tokens_->Grants(true);
  std::vector<std::unique_ptr<CMessage>> records;
  for (int i = 0; i < 20 && !dovecot_->Mails("Examples").empty(); ++i) {
    if (auto record = PollOne()) records.push_back(std::move(record));
  }
  std::vector<std::string> subjects;
  for (const auto& r : records) subjects.push_back(Utf8(r->Subject));
  EXPECT_EQ(subjects, ExampleSubjects());
  EXPECT_TRUE(dovecot_->Mails("Examples").empty());
  // The one file that is no mail at all went to the server's badmail folder.
  const std::vector<std::string> bad = dovecot_->Mails("Badmail");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(ReadBinary(bad[0]),
            ReadBinary(ExampleFile("inbox/new/1767265200.M700007P4242.mail.example.com")));
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{});
  // One token served every poll of the process.
  EXPECT_EQ(tokens_->Grants(true), grants + 1);
}

TEST_F(HostedMailboxTest, RecordIsSentOverSmtpWithATokenRenewedWhenRefused) {
  WriteMailboxSettings(Section("INBOX"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a fresh token" : "a revoked token, renewed");
    if (round == 1) {
      // Every token issued so far is revoked; the cached one is refused once.
      tokens_->Configure(3600, kClientSecret, static_cast<double>(std::time(nullptr)) + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const size_t before = smtp_->Accepted().size();
    const int grants = tokens_->Grants(true);
    CMessage record;
    record.Subject = Ansi("Lieferschein März");
    auto* r = new CCorrespondent();
    r->Name = "Bob Smith<5551234";
    r->MailDomain = "fax.example.com>";
    record.AddRecipient(r);
    AddFileToRecord(record, "in/body.txt", "Line one\r\n", "body.txt", true);
    AddFileToRecord(record, "in/scan.tif", std::string("II*\0tiff", 8), "scan.tif", false);
    {
      auto driver = MakeDriver(&service_, &record);
      ASSERT_EQ(PutMessage(driver->get()), 1) << ReadFile("Data/error.log");
    }
    const std::vector<std::string> accepted = smtp_->Accepted();
    ASSERT_EQ(accepted.size(), before + 1);
    mailbox::ReceivedMail got;
    ASSERT_EQ(mailbox::ParseMail(ReadBinary(accepted.back()), &got), mailbox::ParseResult::kOk);
    EXPECT_EQ(got.from.address, "fax@example.com");
    EXPECT_EQ(got.subject, "Lieferschein März");
    ASSERT_EQ(got.recipients.size(), 1u);
    EXPECT_EQ(got.recipients[0].address, "5551234@fax.example.com");
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].data, std::string("II*\0tiff", 8));
    if (round == 1) {
      EXPECT_EQ(tokens_->Grants(true), grants + 1) << "one new token";
    }
  }
}

TEST_F(HostedMailboxTest, ConnectionTestTellsWhatFailedWithoutASecret) {
  ASSERT_TRUE(WriteFileMode(Path("secrets/wrong-secret"), "not-the-secret\n", 0600));
  ASSERT_TRUE(WriteFileMode(Path("secrets/open-secret"), std::string(kClientSecret) + "\n", 0644));
  const std::string closed_port = "imaps://localhost:1/INBOX";
  const struct {
    const char* name;
    std::string section;
    int32_t code;
    const char* line;
  } rows[] = {
      {"all good", Section("INBOX"), connector::kOk, ""},
      {"secret refused by the endpoint",
       Section("INBOX", kSecretClient, "OAuth2SecretFile=secrets\\wrong-secret\r\n"),
       connector::kCredentialsMissing, "invalid_client"},
      {"secret file others may read",
       Section("INBOX", kSecretClient, "OAuth2SecretFile=secrets\\open-secret\r\n"),
       connector::kCredentialsMissing, "chmod 600"},
      {"no ImapUser", Section("INBOX", kSecretClient, "ImapUser=\r\n"),
       connector::kCredentialsMissing, "ImapUser is not set"},
      {"server not reached", Section("INBOX", kSecretClient, "Inbox=" + closed_port + "\r\n"),
       connector::kConnectionFailed, "cannot connect"},
      {"certificate not trusted",
       Section("INBOX", kSecretClient, "ImapCaFile=" + certs() + "/other-ca.pem\r\n"),
       connector::kConnectionFailed, "cannot connect"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteMailboxSettings(row.section);
    testing::internal::CaptureStderr();
    const int32_t code = TestConnection();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, row.code) << err;
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    EXPECT_EQ(err.find(kClientSecret), std::string::npos) << err;
    EXPECT_EQ(err.find("tok-"), std::string::npos) << err;
  }
}

TEST_F(HostedMailboxTest, MailgateCheckLogsInInsteadOfLookingForFolders) {
  ASSERT_TRUE(WriteFileMode(Path("secrets/wrong-secret"), "not-the-secret\n", 0600));
  ASSERT_TRUE(WriteFileMode(Path("secrets/password"), std::string(kMailPassword) + "\n", 0600));
  ASSERT_TRUE(WriteFileMode(Path("secrets/wrong-password"), "not-the-password\n", 0600));
  WriteFile("components.reg", "");
  const std::string inbox = dovecot_->ImapsUrl("INBOX");
  const std::string endpoint = "oauth2 token endpoint " + tokens_->TokenUrl();
  const struct {
    const char* name;
    std::string first_lines;
    int status;
    std::vector<std::string> lines;
  } rows[] = {
      {"all good", "", 0, {endpoint + ": ok", "imap inbox " + inbox + ": ok"}},
      {"secret refused",
       "OAuth2SecretFile=secrets\\wrong-secret\r\n",
       3,
       {endpoint + ": refused client client-with-secret (the endpoint's reason is on standard "
                   "error); check OAuth2ClientId and OAuth2SecretFile",
        "imap inbox " + inbox + ": not tried without a token; see the oauth2 token endpoint line"}},
      {"server not reached",
       "Inbox=imaps://localhost:1/INBOX\r\n",
       3,
       {"imap inbox imaps://localhost:1/INBOX: cannot connect (Couldn't connect to server); "
        "check Inbox, ImapCaFile and that the server runs"}},
      {"password refused",
       "ImapPasswordFile=secrets\\wrong-password\r\n",
       3,
       {"imap inbox " + inbox +
        ": the server refused the login of fax@example.com; check ImapUser and "
        "ImapPasswordFile"}},
      {"folder missing",
       "Inbox=" + dovecot_->ImapsUrl("Nowhere") + "\r\n",
       3,
       {"imap inbox " + dovecot_->ImapsUrl("Nowhere") +
        ": the folder Nowhere cannot be opened; check the folder named in Inbox"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteMailboxSettings(Section("INBOX", kSecretClient, row.first_lines));
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
    const testing_support::Outcome run = testing_support::RunProgram(
        MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "check"}, "",
        Path("stdout"), Path("stderr"));
    unsetenv("COMPONENT_REGISTRY");
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    for (const std::string& line : row.lines) {
      EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
    }
    // No Maildir lines for an inbox on a server.
    EXPECT_EQ(run.out.find("folder Inbox"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("folder Badmail"), std::string::npos) << run.out;
    for (const char* secret : {kClientSecret, kMailPassword, "tok-"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }
}

TEST_F(HostedMailboxTest, MailgatePollOfAThousandMailsLogsInOnce) {
  constexpr int kMails = 1000;
  for (int i = 0; i < kMails; ++i) {
    dovecot_->Deliver("Many", std::to_string(100000 + i) + ".m",
                      "From: Sender <sender@example.org>\r\nTo: 555" + std::to_string(1000 + i) +
                          "@fax.example.com\r\nSubject: Fax " + std::to_string(i) +
                          "\r\n\r\nBody " + std::to_string(i) + "\r\n");
  }
  WriteMailboxSettings(Section("Many"));
  WriteFile("components.reg", "");
  setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
  const int logins = dovecot_->Logins();
  const testing_support::Outcome run = testing_support::RunProgram(
      MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "poll"}, "", Path("stdout"),
      Path("stderr"));
  unsetenv("COMPONENT_REGISTRY");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), kMails);
  EXPECT_NE(run.out.find("\"Fax 999\""), std::string::npos);
  EXPECT_TRUE(dovecot_->Mails("Many").empty());
  EXPECT_EQ(dovecot_->Logins(), logins + 1) << run.err;
}

}  // namespace
}  // namespace mailbox_test
