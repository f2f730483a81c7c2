// The mailbox connector over a hosted mailbox, end to end: the driver
// loaded with dlopen polls an IMAP folder on Dovecot and sends a record over
// SMTP, both logged in with tokens of the OAuth2 client-credentials grant
// from the token service; the connection test's result codes; one
// `mailgate poll` of a thousand mails that logs in once; and Dovecot lost
// under a running gateway: stopped right after a mail was fetched, and down
// for several intervals of `--watch`.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/stores/imap_store.h"
#include "platform/files.h"
#include "tests/integration/seam_faults.h"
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

  // A small mail for a numbered fax, or a broken one (no fax address).
  static std::string NumberedMail(const std::string& tag, int i, bool broken = false) {
    const std::string n = std::to_string(i);
    return "From: Sender <sender@example.org>\r\nTo: " +
           (broken ? std::string("Bob Smith") : "555" + n + "@fax.example.com") +
           "\r\nSubject: " + tag + " " + n + "\r\n\r\nBody " + n + "\r\n";
  }

  // mailgate with the mailbox connector over the scratch folder (and no
  // registry of the machine's), started in the background; `preload`
  // pauses it at the first folder made for a received mail (see
  // seam_killer.cpp) until the file "paused" is removed.
  pid_t StartMailgate(const std::vector<std::string>& command, bool preload = false) {
    WriteFile("components.reg", "");
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
    if (preload) {
      setenv("LD_PRELOAD", SEAM_KILLER, 1);
      setenv("SEAM_PAUSE_AT", "/received/", 1);
      setenv("SEAM_PAUSE_FILE", Path("paused").c_str(), 1);
    }
    std::vector<std::string> args = {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR};
    args.insert(args.end(), command.begin(), command.end());
    const pid_t pid = testing_support::StartProgram(MAILGATE, args, Path("stdout"), Path("stderr"));
    for (const char* name :
         {"LD_PRELOAD", "SEAM_PAUSE_AT", "SEAM_PAUSE_FILE", "COMPONENT_REGISTRY"}) {
      unsetenv(name);
    }
    return pid;
  }

  // Waits (30 s at most) until `done` holds.
  template <class Done>
  static bool WaitFor(Done done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // The subjects of the records mailgate printed.
  static std::vector<std::string> Subjects(const std::string& out) {
    std::vector<std::string> subjects;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const nlohmann::json record =
          nlohmann::json::parse(out.substr(pos, end - pos), nullptr, false);
      subjects.push_back(record.is_object() ? record.value("Subject", "?") : "?");
      pos = end + 1;
    }
    return subjects;
  }

  // The lines of a text that begin with `prefix`.
  static int LinesStartingWith(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      n += text.compare(pos, prefix.size(), prefix) == 0;
      pos = end + 1;
    }
    return n;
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
      // The transport keeps its connection, logged in, between mails: a
      // changed setting makes a new one, which logs in with the cached token.
      WriteMailboxSettings(Section("INBOX", kSecretClient, "SmtpTimeout=21\r\n"));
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

// The connector keeps its parts while the settings stay: calls after the
// first use its IMAP session and its token; a changed setting makes new
// parts, which log in again (the token stays cached in the connector).
TEST_F(HostedMailboxTest, PartsLastUntilTheSettingsChange) {
  WriteMailboxSettings(Section("INBOX"));
  auto c = NewConnector();
  ASSERT_TRUE(c);
  const int logins = dovecot_->Logins();
  const int grants = tokens_->Grants(true);
  const auto test = [&] {
    int32_t result = -99;
    c->TestConnection(&result);
    return result;
  };
  for (int call = 0; call < 3; ++call) EXPECT_EQ(test(), 0);
  EXPECT_EQ(dovecot_->Logins(), logins + 1) << "one session for three calls";
  WriteMailboxSettings(Section("INBOX", kSecretClient, "ImapTimeout=21\r\n"));
  EXPECT_EQ(test(), 0);
  EXPECT_EQ(test(), 0);
  EXPECT_EQ(dovecot_->Logins(), logins + 2) << "a new session for the new settings";
  EXPECT_LE(tokens_->Grants(true), grants + 1) << "one token for every login";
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
  ASSERT_TRUE(WriteFileMode(Path("secrets/open-secret"), std::string(kClientSecret) + "\n", 0644));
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
      {"all good",
       "",
       0,
       {endpoint + ": ok", "imap inbox " + inbox + ": ok",
        "imap claims: ok; each mail is claimed in " +
            mailbox::DefaultClaimFolder(platform::HostName(), "/") + " and taken exactly once"}},
      {"claims",
       "ImapClaimFolder=Claims/site1\r\n",
       0,
       {"imap claims: ok; each mail is claimed in Claims/site1 and taken exactly once"}},
      {"secret refused",
       "OAuth2SecretFile=secrets\\wrong-secret\r\n",
       3,
       {endpoint + ": the client secret is not the application's (AADSTS7000215); write the "
                   "secret's Value, not its Secret ID, into OAuth2SecretFile",
        "imap inbox " + inbox + ": not tried without a token; see the oauth2 token endpoint line"}},
      // Refused by the gateway itself: the endpoint was never asked.
      {"secret file others may read",
       "OAuth2SecretFile=secrets\\open-secret\r\n",
       3,
       {endpoint + ": not asked: OAuth2SecretFile is refused; see its secret line",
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
      // The check looks for the badmail folder and makes nothing.
      {"badmail folder missing",
       "Badmail=Never Made\r\n",
       0,
       {"imap inbox " + inbox + ": ok",
        "imap badmail folder \"Never Made\": ok; missing, it will be created when a mail first "
        "goes there"}},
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
    // The check's probes and the connector's TestConnection run the same
    // parts: each of their lines is told once.
    std::set<std::string> told;
    for (size_t pos = 0, end; (end = run.err.find('\n', pos)) != std::string::npos; pos = end + 1) {
      EXPECT_TRUE(told.insert(run.err.substr(pos, end - pos)).second)
          << "told twice: " << run.err.substr(pos, end - pos) << "\n"
          << run.err;
    }
    // No Maildir lines for an inbox on a server.
    EXPECT_EQ(run.out.find("folder Inbox"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("folder Badmail"), std::string::npos) << run.out;
    for (const char* secret : {kClientSecret, kMailPassword, "tok-"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }
  EXPECT_FALSE(platform::IsDirectory(dovecot_->Maildir() + "/.Never Made"));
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

TEST_F(HostedMailboxTest, OnePollEmptiesAFolderOfGoodAndBrokenMail) {
  constexpr int kMails = 94;
  int broken = 0;
  for (int i = 0; i < kMails; ++i) {
    const bool bad = i % 8 == 2;
    broken += bad;
    dovecot_->Deliver("Mixed", std::to_string(200000 + i) + ".m", NumberedMail("Mixed", i, bad));
  }
  ASSERT_EQ(broken, 12);
  WriteMailboxSettings(Section("Mixed", kSecretClient, "Badmail=Mixed-Bad\r\n"));
  const pid_t pid = StartMailgate({"poll"});
  ASSERT_GE(pid, 0);
  EXPECT_EQ(testing_support::WaitForExit(pid), 0) << ReadFile("stderr");
  EXPECT_EQ(Subjects(ReadFile("stdout")).size(), static_cast<size_t>(kMails - broken));
  EXPECT_TRUE(dovecot_->Mails("Mixed").empty());
  EXPECT_EQ(dovecot_->Mails("Mixed-Bad").size(), static_cast<size_t>(broken));
}

// Dovecot is stopped right after a mail was fetched, in each of ten runs of
// `mailgate poll`: the record is made, its delete cannot be sent and the
// reconnect fails. The connector keeps the delete in its journal; the next
// run, once Dovecot is back, settles it before it lists the folder, so the
// mail is never converted again. Each run ends with status 3 and one line.
TEST_F(HostedMailboxTest, ServerStoppedRightAfterAFetchGivesEachMailOneRecord) {
  constexpr int kMails = 30;
  for (int i = 0; i < kMails; ++i) {
    dovecot_->Deliver("Killed", std::to_string(300000 + i) + ".m", NumberedMail("Killed", i));
  }
  WriteMailboxSettings(Section("Killed"));
  std::map<std::string, int> records;
  std::string error;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const pid_t pid = StartMailgate({"poll"}, true);
    ASSERT_GE(pid, 0);
    const bool paused = WaitFor([&] { return platform::IsRegularFile(Path("paused")); });
    if (paused) dovecot_->Stop();
    platform::RemoveFile(Path("paused"));
    const int status = testing_support::WaitForExit(pid);
    ASSERT_TRUE(paused) << ReadFile("stderr");
    const std::string err = ReadFile("stderr");
    EXPECT_EQ(status, 3) << err;
    EXPECT_EQ(LinesStartingWith(err, "mailgate: "), 1) << err;
    EXPECT_EQ(LinesStartingWith(err, "mailgate: polling failed (result 1)"), 1) << err;
    EXPECT_LE(LinesStartingWith(err, "mailbox connector: "), 3) << err;
    for (const std::string& subject : Subjects(ReadFile("stdout"))) ++records[subject];
    ASSERT_TRUE(dovecot_->Restart(&error)) << error;
  }
  const pid_t pid = StartMailgate({"poll"});
  ASSERT_GE(pid, 0);
  EXPECT_EQ(testing_support::WaitForExit(pid), 0) << ReadFile("stderr");
  for (const std::string& subject : Subjects(ReadFile("stdout"))) ++records[subject];
  EXPECT_TRUE(dovecot_->Mails("Killed").empty());
  EXPECT_EQ(records.size(), static_cast<size_t>(kMails));
  std::map<int, int> mails_with;  // records -> mails
  for (const auto& [subject, count] : records) {
    EXPECT_EQ(count, 1) << subject;
    ++mails_with[count];
  }
  for (const auto& [count, mails] : mails_with) {
    std::printf("mails with %d record%s: %d\n", count, count == 1 ? "" : "s", mails);
  }
  EXPECT_FALSE(platform::IsRegularFile(Path("mailbox/received/unsettled mail.txt")));
}

// Dovecot down for ten intervals of `--watch 1`: the outage is told when it
// begins and when it ends, by the connector and by mailgate, not at every
// poll between; the error log still has the driver's line of each poll.
TEST_F(HostedMailboxTest, DovecotDownForTenWatchIntervalsIsToldOnce) {
  dovecot_->Deliver("Outage", "400000.m", NumberedMail("Outage", 1));
  WriteMailboxSettings(Section("Outage"));
  const pid_t pid = StartMailgate({"poll", "--watch", "1"});
  ASSERT_GE(pid, 0);
  const auto took_in = [&](const std::string& subject) {
    return ReadFile("stderr").find("took in fax message \"" + subject + "\"") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor([&] { return took_in("Outage 1"); })) << ReadFile("stderr");
  // Counted from before the stop: a poll may fail while Dovecot goes down.
  const size_t before = ReadFile("stderr").size();
  const size_t errors_before = ErrorLines().size();
  dovecot_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(10500));
  std::string error;
  ASSERT_TRUE(dovecot_->Restart(&error)) << error;
  dovecot_->Deliver("Outage", "400001.m", NumberedMail("Outage", 2));
  EXPECT_TRUE(WaitFor([&] { return took_in("Outage 2"); })) << ReadFile("stderr");
  kill(pid, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(pid), 0);
  const std::string all = ReadFile("stderr");
  std::string outage = all.substr(before);
  outage = outage.substr(0, outage.find("mailgate: took in"));
  EXPECT_EQ(LinesStartingWith(outage, "mailgate: polling failed (result 1)"), 1) << outage;
  EXPECT_EQ(LinesStartingWith(outage, "mailgate: polling works again"), 1) << outage;
  EXPECT_EQ(LinesStartingWith(outage, "mailgate: "), 2) << outage;
  EXPECT_LE(LinesStartingWith(outage, "mailbox connector: "), 3) << outage;
  EXPECT_GE(ErrorLines().size(), errors_before + 8) << "a poll in each interval";
  std::printf("lines on standard error over the outage: %d (%zu polls failed)\n",
              LinesStartingWith(outage, ""), ErrorLines().size() - errors_before);
}

// A mail whose download failed (here: its temporary file cannot be made)
// waits until every later mail has had its turn, instead of being fetched
// again before each of them.
TEST_F(HostedMailboxTest, AMailWhoseDownloadFailedWaitsForTheLaterMails) {
  std::string big =
      "From: Sender <sender@example.org>\r\nTo: 5550000@fax.example.com\r\n"
      "Subject: Later big\r\n\r\n";
  while (big.size() < (3u << 19)) big += std::string(76, 'x') + "\r\n";
  dovecot_->Deliver("Later", "500000.m", big);
  for (int i = 1; i <= 3; ++i) {
    dovecot_->Deliver("Later", std::to_string(500000 + i) + ".m", NumberedMail("Later", i));
  }
  // The order within one listing: with claims a listing offers one new
  // mail, and the failed one waits for the next poll instead.
  WriteMailboxSettings(Section("Later", kSecretClient, "ImapClaims=no\r\n"));
  std::vector<std::string> subjects;
  {
    testing_support::ScopedSeamFault fault({testing_support::Call::kOpen, "mailgate-imap-", EIO});
    for (int i = 0; i < 3; ++i) {
      if (auto record = PollOne()) subjects.push_back(Utf8(record->Subject));
    }
    EXPECT_EQ(fault.hits(), 1) << "fetched once before the later mails";
    EXPECT_EQ(PollOne(), nullptr) << "tried again once the others are done";
    EXPECT_EQ(fault.hits(), 2);
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"Later 1", "Later 2", "Later 3"}));
  auto record = PollOne();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Utf8(record->Subject), "Later big");
}

}  // namespace
}  // namespace mailbox_test
