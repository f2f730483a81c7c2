// Sending: a fax record delivered through the driver becomes one MIME mail,
// written into the outbox Maildir or accepted by a real SMTP server on
// loopback (STARTTLS or TLS from the first byte, a self-signed certificate
// made here, a password or an OAuth2 bearer token). No secret may show up in
// a log or on standard error.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "components/mailbox/mime/mime_read.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/servers.h"
#include "tests/support/temp_dir.h"

namespace mailbox_test {
namespace {

constexpr char kUser[] = "fax@example.com";
constexpr char kPassword[] = "S3cret-Pa55word-7741";
constexpr char kToken[] = "ya29.bearer-token-0c9f1e";
constexpr char kWrongPassword[] = "wrong-Pa55word-1187";
constexpr char kWrongToken[] = "ya29.stale-token-55aa";

// The server script as a child process, stopped by its process id when this
// goes.
class SmtpServer {
 public:
  // Starts it and waits (at most 30 s) for the port it prints.
  bool Start(const std::string& dir, bool implicit_tls, std::string* error) {
    spool_ = dir + (implicit_tls ? "/spool-tls" : "/spool-starttls");
    platform::MakeDirectories(spool_);
    std::vector<std::string> argv = {SYSTEM_PYTHON, SMTP_SERVER_SCRIPT,
                                     "--cert",      dir + "/cert.pem",
                                     "--key",       dir + "/key.pem",
                                     "--user",      kUser,
                                     "--password",  kPassword,
                                     "--token",     kToken,
                                     "--spool",     spool_,
                                     "--lifetime",  "300"};
    if (implicit_tls) argv.push_back("--implicit-tls");
    // The server's own log (a client refusing its certificate, say) is
    // kept beside its spool rather than mixed into the test's output.
    if (process_.Start(argv, spool_ + ".log", true, error)) return true;
    *error += " (is python3-aiosmtpd installed?)";
    return false;
  }

  int port() const { return process_.port(); }
  // The messages the server accepted, oldest first.
  std::vector<std::string> Accepted() const {
    std::vector<std::string> names, mails;
    platform::ListDirectory(spool_, &names);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0)
        mails.push_back(spool_ + "/" + n);
    }
    return mails;
  }

 private:
  ServerProcess process_;
  std::string spool_;
};

class MailboxSendTest : public MailboxTest {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/mailbox-smtp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        *dir_ + "/key.pem -out " + *dir_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << make_cert;
    std::string error;
    starttls_ = new SmtpServer();
    ASSERT_TRUE(starttls_->Start(*dir_, false, &error)) << error;
    tls_ = new SmtpServer();
    ASSERT_TRUE(tls_->Start(*dir_, true, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete starttls_;
    delete tls_;
    starttls_ = tls_ = nullptr;
    if (dir_) testing_support::RemoveTree(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(starttls_, nullptr);
    ASSERT_NE(tls_, nullptr);
    ASSERT_TRUE(platform::MakeDirectories(Path("secrets")));
    WriteFile("secrets/password", std::string(kPassword) + "\n");
    WriteFile("secrets/token", std::string(kToken) + "\r\n");
    WriteFile("secrets/wrong-password", kWrongPassword);
    WriteFile("secrets/wrong-token", kWrongToken);
    // Secret files others may read are refused.
    for (const char* name : {"password", "token", "wrong-password", "wrong-token"}) {
      ASSERT_EQ(chmod(Path(std::string("secrets/") + name).c_str(), 0600), 0) << name;
    }
  }

  // A [Mailbox] section sending to one of the servers.
  static std::string SmtpSection(const std::string& url, const std::string& secret_lines,
                                 bool with_ca = true) {
    return std::string(
               "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=mailbox\\received\r\n"
               "Address=Fax Gateway <fax@example.com>\r\nSmtpTimeout=20\r\n") +
           "SmtpUrl=" + url + "\r\n" + secret_lines +
           (with_ca ? "SmtpCaFile=" + *dir_ + "/cert.pem\r\n" : std::string());
  }
  static std::string StartTlsUrl() {
    return "smtp://127.0.0.1:" + std::to_string(starttls_->port());
  }
  static std::string TlsUrl() { return "smtps://localhost:" + std::to_string(tls_->port()); }

  // The record of a fax to two recipients with a body and two attachments.
  void FillRecord() {
    record_.Subject = Ansi("Fax für Müller – Lieferschein");
    for (auto [name, domain] :
         {std::pair<const char*, const char*>{"Bob Smith<5551234", "fax.example.com>"},
          {"jane", "example.org"}}) {
      auto* r = new CCorrespondent();
      r->Name = name;
      r->MailDomain = domain;
      record_.AddRecipient(r);
    }
    AddFile("in/body.txt", Ansi("Line one\r\nLine <two> & more\r\nGrüße\r\n"), "body.txt", true);
    AddFile(Ansi("in/Prüfbericht März.pdf"), std::string("%PDF-1.4\0\xff binary", 17),
            Ansi("Prüfbericht März.pdf"), false);
    AddFile("in/scan.tif", std::string("II*\0tiff", 8), "scan.tif", false);
  }
  void AddFile(const std::string& relative, const std::string& content, const std::string& name,
               bool body) {
    AddFileToRecord(record_, relative, content, name, body);
  }
  int Put() {
    auto driver = MakeDriver();
    return PutMessage(driver->get());
  }

  // The mail FillRecord describes, read back from its bytes.
  void ExpectTheRecordsMail(const std::string& bytes) {
    mailbox::ReceivedMail got;
    ASSERT_EQ(mailbox::ParseMail(bytes, &got), mailbox::ParseResult::kOk) << bytes;
    EXPECT_EQ(got.from.address, "fax@example.com");
    EXPECT_EQ(got.subject, "Fax für Müller – Lieferschein");
    ASSERT_EQ(got.recipients.size(), 2u);
    EXPECT_EQ(got.recipients[0].address, "5551234@fax.example.com");
    EXPECT_EQ(got.recipients[1].address, "jane@example.org");
    std::string text = got.text;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, "Line one\nLine <two> & more\nGrüße\n");
    EXPECT_NE(got.html.find("Line &lt;two&gt; &amp; more<br>"), std::string::npos) << got.html;
    ASSERT_EQ(got.files.size(), 2u);
    EXPECT_EQ(got.files[0].name, "Prüfbericht März.pdf");
    EXPECT_EQ(got.files[0].mime_type, "application/pdf");
    EXPECT_EQ(got.files[0].data, std::string("%PDF-1.4\0\xff binary", 17));
    EXPECT_EQ(got.files[1].name, "scan.tif");
    EXPECT_EQ(got.files[1].mime_type, "image/tiff");
    EXPECT_EQ(got.files[1].data, std::string("II*\0tiff", 8));
  }

  int32_t TestConnection() {
    auto c = NewConnector();
    int32_t result = -99;
    if (c) c->TestConnection(&result);
    return result;
  }
  int32_t SendDirectly() {
    auto c = NewConnector();
    std::vector<std::u16string> e(16);
    e[1] = u"Direct";
    e[3] = u"5551234@fax.example.com";
    e[6] = u"hello<br>";
    platform::SafeArray array = platform::MakeBstrVector(e);
    int32_t result = -99;
    if (c) c->SendMessage(array.get(), &result);
    return result;
  }

  static std::string* dir_;
  static SmtpServer* starttls_;
  static SmtpServer* tls_;
};

std::string* MailboxSendTest::dir_ = nullptr;
SmtpServer* MailboxSendTest::starttls_ = nullptr;
SmtpServer* MailboxSendTest::tls_ = nullptr;

TEST_F(MailboxSendTest, RecordBecomesAMailInTheOutbox) {
  FillRecord();
  ASSERT_EQ(Put(), 1);
  const std::vector<std::string> written = Entries("mailbox/outbox/new");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(Entries("mailbox/outbox/tmp").empty());
  const std::string bytes = ReadFile("mailbox/outbox/new/" + written[0]);
  ExpectTheRecordsMail(bytes);
  const size_t subject = bytes.find("\nSubject: ");
  ASSERT_NE(subject, std::string::npos);
  EXPECT_NE(bytes.substr(subject, bytes.find('\n', subject + 1) - subject).find("=?"),
            std::string::npos)
      << "an encoded subject";
  EXPECT_TRUE(Entries("in").empty()) << "the driver deletes the files of a sent record";
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(MailboxSendTest, RecordIsAcceptedByTheServerWithAPasswordOverStartTls) {
  WriteMailboxSettings(SmtpSection(
      StartTlsUrl(), "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\password\r\n"));
  const size_t before = starttls_->Accepted().size();
  FillRecord();
  ASSERT_EQ(Put(), 1);
  const std::vector<std::string> accepted = starttls_->Accepted();
  ASSERT_EQ(accepted.size(), before + 1);
  const std::string bytes = ReadBinary(accepted.back());
  ExpectTheRecordsMail(bytes);
  const nlohmann::json envelope = nlohmann::json::parse(
      ReadBinary(accepted.back().substr(0, accepted.back().size() - 4) + ".json"));
  EXPECT_EQ(envelope["from"], "fax@example.com");
  EXPECT_EQ(envelope["to"], nlohmann::json({"5551234@fax.example.com", "jane@example.org"}));
  EXPECT_TRUE(Entries("in").empty());
}

TEST_F(MailboxSendTest, NoticeToTheSenderOfBadmailGoesThroughTheServer) {
  WriteMailboxSettings(
      SmtpSection(StartTlsUrl(),
                  "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\password\r\n"
                  "Badmail=mailbox\\badmail\r\nNotifySender=yes\r\n"));
  Deliver("1700000001.M1P1.test",
          "Return-Path: <bounces+anna@example.org>\nFrom: Anna <anna@example.org>\n"
          "To: fax@example.com\nSubject: Quote\nMessage-ID: <quote@example.org>\n\nhi\n");
  const size_t before = starttls_->Accepted().size();
  EXPECT_TRUE(PollAll().empty());
  EXPECT_EQ(Entries("mailbox/badmail/new").size(), 1u);
  const std::vector<std::string> accepted = starttls_->Accepted();
  ASSERT_EQ(accepted.size(), before + 1);
  const nlohmann::json envelope = nlohmann::json::parse(
      ReadBinary(accepted.back().substr(0, accepted.back().size() - 4) + ".json"));
  // To the return path, as the last mail server saw the sender.
  EXPECT_EQ(envelope["to"], nlohmann::json({"bounces+anna@example.org"}));
  mailbox::MailHead head;
  ASSERT_TRUE(mailbox::ReadMailHead(ReadBinary(accepted.back()), &head));
  EXPECT_EQ(head.from.address, "fax@example.com");
  EXPECT_EQ(head.subject, "Fax not sent: Quote");
  EXPECT_EQ(head.auto_submitted, "auto-replied");
  EXPECT_EQ(head.references, std::vector<std::string>{"quote@example.org"});
}

TEST_F(MailboxSendTest, AcceptedLogins) {
  struct Row {
    const char* name;
    std::string section;
    SmtpServer* server;
  };
  const std::vector<Row> rows = {
      {"password over STARTTLS",
       SmtpSection(StartTlsUrl(),
                   "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\password\r\n"),
       starttls_},
      {"bearer token over STARTTLS",
       SmtpSection(StartTlsUrl(), "SmtpUser=fax@example.com\r\nSmtpTokenFile=secrets\\token\r\n"),
       starttls_},
      {"password over TLS",
       SmtpSection(TlsUrl(), "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\password\r\n"),
       tls_},
      {"bearer token over TLS",
       SmtpSection(TlsUrl(), "SmtpUser=fax@example.com\r\nSmtpTokenFile=secrets\\token\r\n"), tls_},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteMailboxSettings(r.section);
    const size_t before = r.server->Accepted().size();
    EXPECT_EQ(TestConnection(), 0);
    EXPECT_EQ(SendDirectly(), 0);
    ASSERT_EQ(r.server->Accepted().size(), before + 1);
    mailbox::ReceivedMail got;
    ASSERT_EQ(mailbox::ParseMail(ReadBinary(r.server->Accepted().back()), &got),
              mailbox::ParseResult::kOk);
    EXPECT_EQ(got.subject, "Direct");
  }
}

// The connector keeps its transport, and the transport its connection:
// mails sent one after the other go over one connection and one login.
TEST_F(MailboxSendTest, MailsOfOneConnectorShareTheirConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "STARTTLS");
    WriteMailboxSettings(
        SmtpSection(tls ? TlsUrl() : StartTlsUrl(),
                    "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\password\r\n"));
    SmtpServer* server = tls ? tls_ : starttls_;
    const size_t before = server->Accepted().size();
    auto c = NewConnector();
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::u16string> e(16);
      e[1] = u"Shared " + std::u16string(1, static_cast<char16_t>(u'1' + i));
      e[3] = u"5551234@fax.example.com";
      e[6] = u"hello<br>";
      platform::SafeArray array = platform::MakeBstrVector(e);
      int32_t result = -99;
      c->SendMessage(array.get(), &result);
      EXPECT_EQ(result, 0);
    }
    const std::vector<std::string> accepted = server->Accepted();
    ASSERT_EQ(accepted.size(), before + 3);
    std::set<std::string> peers;
    for (size_t i = before; i < accepted.size(); ++i) {
      const std::string& mail = accepted[i];
      const nlohmann::json envelope =
          nlohmann::json::parse(ReadBinary(mail.substr(0, mail.size() - 4) + ".json"));
      peers.insert(envelope["peer"].dump());
    }
    EXPECT_EQ(peers.size(), 1u) << "connections: " << testing::PrintToString(peers);
  }
}

TEST_F(MailboxSendTest, RefusedLoginsAndUntrustedServers) {
  // A refused login or certificate fails the connection (1), a secret that
  // cannot be read is missing (2), a mail the server refuses is not sent (12).
  struct Row {
    const char* name;
    std::string section;
    int32_t test, send;
  };
  const std::vector<Row> rows = {
      {"wrong password",
       SmtpSection(StartTlsUrl(),
                   "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\wrong-password\r\n"),
       1, 1},
      {"wrong token",
       SmtpSection(StartTlsUrl(),
                   "SmtpUser=fax@example.com\r\nSmtpTokenFile=secrets\\wrong-token\r\n"),
       1, 1},
      {"wrong user",
       SmtpSection(StartTlsUrl(),
                   "SmtpUser=x@example.com\r\nSmtpPasswordFile=secrets\\password\r\n"),
       1, 1},
      {"no login: the server wants one", SmtpSection(StartTlsUrl(), ""), 0, 12},
      {"certificate not trusted",
       SmtpSection(StartTlsUrl(),
                   "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\password\r\n", false),
       1, 1},
      {"token file missing",
       SmtpSection(StartTlsUrl(), "SmtpUser=fax@example.com\r\nSmtpTokenFile=secrets\\none\r\n"), 2,
       2},
  };
  const size_t before = starttls_->Accepted().size();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteMailboxSettings(r.section);
    EXPECT_EQ(TestConnection(), r.test);
    EXPECT_EQ(SendDirectly(), r.send);
  }
  EXPECT_EQ(starttls_->Accepted().size(), before) << "no mail got through";
}

TEST_F(MailboxSendTest, RefusedSendKeepsTheFilesAndIsReported) {
  WriteMailboxSettings(SmtpSection(
      StartTlsUrl(), "SmtpUser=fax@example.com\r\nSmtpPasswordFile=secrets\\wrong-password\r\n"));
  FillRecord();
  EXPECT_EQ(Put(), 0);
  EXPECT_EQ(Entries("in").size(), 3u);
  // The start-up's connection test fails first, then the send.
  ASSERT_FALSE(ErrorTexts().empty());
  EXPECT_EQ(ErrorTexts().back(),
            "Connection to Exchange Online failed. Check credentials and connectivity to "
            "Exchange.");
}

TEST_F(MailboxSendTest, NoSecretReachesALogOrStandardError) {
  testing::internal::CaptureStderr();
  for (const char* secrets :
       {"SmtpPasswordFile=secrets\\password\r\n", "SmtpPasswordFile=secrets\\wrong-password\r\n",
        "SmtpTokenFile=secrets\\token\r\n", "SmtpTokenFile=secrets\\wrong-token\r\n"}) {
    for (bool with_ca : {true, false}) {
      WriteMailboxSettings(SmtpSection(
          StartTlsUrl(), std::string("SmtpUser=fax@example.com\r\n") + secrets, with_ca));
      TestConnection();
      SendDirectly();
      FillRecord();
      Put();
      record_.Recipients.clear();
      record_.RecipientCount = 0;
      record_.Files.clear();
      record_.FileCount = 0;
    }
  }
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_NE(stderr_text.find("mailbox connector: SMTP"), std::string::npos)
      << "the refusals were reported";
  const std::string trace = ReadFile("Data/$28eo32.log");
  const std::string errors = ReadFile("Data/error.log");
  EXPECT_FALSE(errors.empty());
  for (const char* secret : {kPassword, kToken, kWrongPassword, kWrongToken}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
    EXPECT_EQ(trace.find(secret), std::string::npos);
    EXPECT_EQ(errors.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace mailbox_test
