// The mailbox connector's contract, called directly: the inbound array's
// layout, and the result code of every method for good and bad settings,
// identifiers, arrays and failing file operations.
#include <algorithm>
#include <cerrno>

#include "components/mailbox/settle_journal.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "tests/integration/seam_faults.h"
#include "tests/mailbox/mailbox_test.h"

namespace mailbox_test {
namespace {

class MailboxConnectorTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    connector_ = NewConnector();
    ASSERT_TRUE(connector_);
  }

  // The inbound array as UTF-8 texts; checks its shape on the way.
  std::vector<std::string> Receive() {
    SAFEARRAY* raw = nullptr;
    EXPECT_EQ(connector_->ReceiveMessage(&raw), S_OK);
    platform::SafeArray array(raw);
    std::vector<std::string> out;
    if (!array) {
      ADD_FAILURE() << "no array";
      return out;
    }
    int32_t lower = -1, upper = -1;
    SafeArrayGetLBound(array.get(), 1, &lower);
    SafeArrayGetUBound(array.get(), 1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 16);
    for (int32_t i = lower; i <= upper; ++i) {
      platform::Bstr item;
      SafeArrayGetElement(array.get(), &i, item.Put());
      out.push_back(platform::WideToUtf8(item.view()));
    }
    return out;
  }
  int32_t Delete(const std::u16string& id) {
    platform::Bstr b = platform::Bstr::FromUtf16(id);
    int32_t result = -99;
    EXPECT_EQ(connector_->DeleteMessage(b.get(), &result), S_OK);
    return result;
  }
  int32_t Move(const std::u16string& id) {
    platform::Bstr b = platform::Bstr::FromUtf16(id);
    int32_t result = -99;
    EXPECT_EQ(connector_->MoveToBadmail(b.get(), &result), S_OK);
    return result;
  }
  int32_t Test() {
    int32_t result = -99;
    EXPECT_EQ(connector_->TestConnection(&result), S_OK);
    return result;
  }
  int32_t Send(SAFEARRAY* array) {
    int32_t result = -99;
    EXPECT_EQ(connector_->SendMessage(array, &result), S_OK);
    return result;
  }
  // A well-formed outbound array.
  static std::vector<std::u16string> Outbound() {
    std::vector<std::u16string> e(16);
    e[1] = u"Subject";
    e[3] = u"5551234@fax.example.com";
    e[6] = u"body<br>";
    return e;
  }

  platform::ComPtr<IExchangeOnlineConnector> connector_;
};

TEST_F(MailboxConnectorTest, InboundArrayHoldsEveryElementOfAMail) {
  Deliver(
      "1700000000.M1P1.host:2,S",
      "From: \"Doe, Jane\" <jane@example.com>\n"
      "To: \"Smith, Bob (Acme)\" <5551234@fax.example.com>, 5552222@fax.example.com\n"
      "Cc: =?UTF-8?Q?J=C3=B6rg?= <5553333@fax.example.com>\n"
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\n"
      "X-Fax-Priority: urgent\n"
      "X-Fax-Send-Time: off peak\n"
      "X-Fax-Cover-Sheet: Confidential\n"
      "X-Fax-Note: call back\n"
      "Content-Type: multipart/mixed; boundary=b\n"
      "\n--b\nContent-Type: text/plain\n\nline 1\nline <2>\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"a,b.pdf\"\n"
      "\n%PDF\n--b--\n",
      "cur");
  const std::vector<std::string> e = Receive();
  ASSERT_EQ(e.size(), 17u);
  const std::string dir = Path("mailbox/received/1700000000.M1P1.host");
  const std::vector<std::string> want = {
      "jane@example.com",
      "Grüße",
      "Smith  Bob (Acme),5552222@fax.example.com,Jörg",
      "5551234@fax.example.com,5552222@fax.example.com,5553333@fax.example.com",
      dir + "/a_b.pdf",
      "a_b.pdf",
      dir + "/body.html",
      "",
      "Urgent",
      "off peak",
      "default",
      "Confidential",
      "call back",
      "",
      "0",
      "1700000000.M1P1.host",
      "Doe, Jane",
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    EXPECT_EQ(e[i], want[i]);
  }
  EXPECT_EQ(ReadBinary(dir + "/a_b.pdf"), "%PDF");
  EXPECT_EQ(ReadBinary(dir + "/body.html"), "line 1<br>\nline &lt;2&gt;<br>\n");

  // Not offered again in this session while it waits for the driver.
  EXPECT_EQ(Receive()[14], "10");

  // The driver takes the files; the folder goes with the mail.
  platform::RemoveFile(dir + "/a_b.pdf");
  platform::RemoveFile(dir + "/body.html");
  EXPECT_EQ(Delete(u"1700000000.M1P1.host"), 0);
  EXPECT_TRUE(Entries("mailbox/inbox/cur").empty());
  EXPECT_TRUE(Entries("mailbox/received").empty());
  EXPECT_EQ(Delete(u"1700000000.M1P1.host"), 4) << "deleted already";
}

TEST_F(MailboxConnectorTest, ReceiveStatusWithoutAMail) {
  struct Row {
    const char* name;
    std::string mailbox_lines;
    const char* status;
  };
  const std::vector<Row> rows = {
      {"empty inbox", kMailboxSection, "10"},
      {"no output directory setting",
       "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutbox=mailbox\\outbox\r\n", "13"},
      {"output directory missing",
       "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=nowhere\r\n", "13"},
      {"inbox missing", "[Mailbox]\r\nInbox=nowhere\r\nOutputDirectory=mailbox\\received\r\n", "9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteMailboxSettings(r.mailbox_lines);
    const std::vector<std::string> e = Receive();
    ASSERT_EQ(e.size(), 17u);
    EXPECT_EQ(e[14], r.status);
    EXPECT_EQ(e[15], "");
  }
}

TEST_F(MailboxConnectorTest, MailThatIsNoMailGivesStatusThreeWithItsIdentifier) {
  Deliver("1700000000.M1P1.host", "EHLO relay.example.net\r\n");
  const std::vector<std::string> e = Receive();
  EXPECT_EQ(e[14], "3");
  EXPECT_EQ(e[15], "1700000000.M1P1.host");
  EXPECT_TRUE(Entries("mailbox/received").empty());
  EXPECT_EQ(Move(u"1700000000.M1P1.host"), 0);
  EXPECT_EQ(FilesBelow("mailbox/badmail"), std::vector<std::string>{"new/1700000000.M1P1.host"});
}

TEST_F(MailboxConnectorTest, IdentifiersThatNameNoMailOfTheInboxGiveFour) {
  Deliver("1700000000.M1P1.host", "To: a@b\n\nhi\n");
  WriteFile("mailbox/secret", "not a mail of the inbox");
  const std::vector<std::u16string> bad = {
      u"",
      u"..",
      u"../secret",
      u"../../mailbox/secret",
      u"new/1700000000.M1P1.host",
      u"1700000000.M1P1.host/",
      u".hidden",
      u"1700000000.M1P1.host:2,S",
      std::u16string(u"1700000000.M1P1.host\0x", 22),
      u"\u0100700000000.M1P1.host",  // no code page character
      u"1700000000.M9P9.host",
  };
  for (const std::u16string& id : bad) {
    SCOPED_TRACE(platform::WideToUtf8(id));
    EXPECT_EQ(Delete(id), 4);
    EXPECT_EQ(Move(id), 4);
  }
  EXPECT_EQ(Entries("mailbox/inbox/new"), std::vector<std::string>{"1700000000.M1P1.host"});
  EXPECT_EQ(ReadFile("mailbox/secret"), "not a mail of the inbox");
}

TEST_F(MailboxConnectorTest, FailedFileOperationsGiveSevenAndEight) {
  Deliver("1700000000.M1P1.host", "To: a@b\n\nhi\n");
  {
    platform::ScopedFileCalls guard;
    platform::FileCalls().unlink = [](const char*) {
      errno = EACCES;
      return -1;
    };
    platform::FileCalls().rename = [](const char*, const char*) {
      errno = EACCES;
      return -1;
    };
    platform::FileCalls().rename_noreplace = platform::FileCalls().rename;
    platform::FileCalls().link = platform::FileCalls().rename;
    EXPECT_EQ(Delete(u"1700000000.M1P1.host"), 7);
    EXPECT_EQ(Move(u"1700000000.M1P1.host"), 8);
  }
  EXPECT_EQ(Entries("mailbox/inbox/new"), std::vector<std::string>{"1700000000.M1P1.host"});

  WriteMailboxSettings(
      "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=mailbox\\received\r\n");
  EXPECT_EQ(Move(u"1700000000.M1P1.host"), 5) << "no badmail folder named";
  WriteFile("blocker", "a file where a folder should be");
  WriteMailboxSettings("[Mailbox]\r\nInbox=mailbox\\inbox\r\nBadmail=blocker\\bad\r\n");
  EXPECT_EQ(Move(u"1700000000.M1P1.host"), 5) << "badmail folder cannot be made";
}

TEST_F(MailboxConnectorTest, MovedMailKeepsItsNameAndSubfolder) {
  Deliver("1700000000.M1P1.host:2,S", "To: a@b\n\nseen\n", "cur");
  Deliver("1700000001.M1P1.host", "To: a@b\n\nnew\n");
  EXPECT_EQ(Move(u"1700000000.M1P1.host"), 0);
  EXPECT_EQ(Move(u"1700000001.M1P1.host"), 0);
  EXPECT_EQ(FilesBelow("mailbox/badmail"),
            (std::vector<std::string>{"cur/1700000000.M1P1.host:2,S", "new/1700000001.M1P1.host"}));
  // A second mail of the same name does not replace the first.
  Deliver("1700000001.M1P1.host", "To: a@b\n\nagain\n");
  EXPECT_EQ(Move(u"1700000001.M1P1.host"), 0);
  EXPECT_EQ(ReadFile("mailbox/badmail/new/1700000001.M1P1.host"), "To: a@b\n\nnew\n");
  EXPECT_EQ(ReadFile("mailbox/badmail/new/1700000001.M1P1.host.2"), "To: a@b\n\nagain\n");
}

TEST_F(MailboxConnectorTest, TestConnectionResultCodes) {
  WriteFile("blocker", "a file where a folder should be");
  ASSERT_TRUE(platform::MakeDirectories(Path("re,ceived")));
  ASSERT_TRUE(platform::MakeDirectories(Path("Data/received")));
  WriteFile("empty-secret", "");
  WriteFile("password", "pw\n");
  const std::string base =
      "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=mailbox\\received\r\n";
  struct Row {
    const char* name;
    std::string lines;
    int32_t want;
  };
  const std::vector<Row> rows = {
      {"outbox", base + "Outbox=mailbox\\outbox\r\n", 0},
      {"no output directory", "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutbox=o\r\n", 13},
      {"output directory missing", "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=x\r\n",
       13},
      {"output directory with a comma, which would split the driver's list",
       "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=re,ceived\r\nOutbox=o\r\n", 13},
      {"inbox missing", "[Mailbox]\r\nInbox=x\r\nOutputDirectory=mailbox\\received\r\nOutbox=o\r\n",
       9},
      // Beside the driver's settings and logs, which it never takes in.
      {"output directory inside Data",
       "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=data\\received\r\nOutbox=o\r\n", 13},
      {"output directory is Data",
       "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=" + Path("Data") + "\r\nOutbox=o\r\n",
       13},
      {"neither outbox nor server", base, 1},
      {"outbox cannot be made", base + "Outbox=blocker\\out\r\n", 1},
      {"badmail cannot be made", base + "Outbox=o\r\nBadmail=blocker\\bad\r\n", 5},
      {"user without a secret file", base + "SmtpUrl=smtp://127.0.0.1:1\r\nSmtpUser=u\r\n", 2},
      {"password file missing",
       base + "SmtpUrl=smtp://127.0.0.1:1\r\nSmtpUser=u\r\nSmtpPasswordFile=nowhere\r\n", 2},
      {"token file empty",
       base + "SmtpUrl=smtp://127.0.0.1:1\r\nSmtpUser=u\r\nSmtpTokenFile=empty-secret\r\n", 2},
      {"secret without a user",
       base + "SmtpUrl=smtp://127.0.0.1:1\r\nSmtpPasswordFile=password\r\n", 2},
      {"credentials inside the URL", base + "SmtpUrl=smtp://u:pw@127.0.0.1:1\r\n", 1},
      {"not an SMTP URL", base + "SmtpUrl=http://127.0.0.1:1\r\n", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteMailboxSettings(r.lines);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Test(), r.want);
    const std::string told = testing::internal::GetCapturedStderr();
    if (std::string(r.name).rfind("output directory i", 0) == 0) {
      EXPECT_NE(told.find("mailbox connector: OutputDirectory must not lie inside the driver's "
                          "Data folder"),
                std::string::npos)
          << told;
    }
  }
}

TEST_F(MailboxConnectorTest, AnExplanationIsToldOncePerProcess) {
  // A host retries a failed start-up with every driver object it makes.
  WriteMailboxSettings("[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=not-there-once\r\n");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Test(), 13);
  const std::string told = testing::internal::GetCapturedStderr();
  // An earlier test in this process may have told the same line already.
  EXPECT_LE(std::count(told.begin(), told.end(), '\n'), 1) << told;
}

TEST_F(MailboxConnectorTest, SendResultCodes) {
  WriteFile("blocker", "a file where a folder should be");
  WriteFile("in/a.pdf", "%PDF");
  auto array = [](std::vector<std::u16string> e, int32_t lower = 0) {
    return platform::MakeBstrVector(e, lower);
  };
  std::vector<std::u16string> fifteen = Outbound();
  fifteen.pop_back();
  std::vector<std::u16string> seventeen = Outbound();
  seventeen.push_back(u"");
  platform::SafeArray ints(SafeArrayCreateVector(VT_I4, 0, 16));

  EXPECT_EQ(Send(nullptr), 11);
  EXPECT_EQ(Send(array(fifteen).get()), 11);
  EXPECT_EQ(Send(array(seventeen).get()), 11);
  EXPECT_EQ(Send(array(Outbound(), 1).get()), 11);
  EXPECT_EQ(Send(ints.get()), 11);

  struct Row {
    const char* name;
    int element;
    std::u16string value;
    int32_t want;
  };
  const std::string sent_to = Path("mailbox/outbox/new");
  const std::vector<Row> rows = {
      // "fax recipient not valid", not "Check permissions".
      {"no recipient", 3, u"", 3},
      {"a recipient that is no address", 3, u"5551234@fax.example.com,Bob Smith", 3},
      {"an attachment that cannot be read", 4, u"/nowhere/a.pdf", 11},
      {"an attachment and a name", 4, platform::AnsiToWide(Path("in/a.pdf")), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::u16string> e = Outbound();
    e[r.element] = r.value;
    EXPECT_EQ(Send(array(e).get()), r.want);
  }
  EXPECT_EQ(Entries("mailbox/outbox/new").size(), 1u) << "only the good mail was written";

  const std::string base =
      "[Mailbox]\r\nInbox=mailbox\\inbox\r\nOutputDirectory=mailbox\\received\r\n";
  struct SettingsRow {
    const char* name;
    std::string lines;
    int32_t want;
  };
  const std::vector<SettingsRow> settings = {
      {"no Address", base + "Outbox=o\r\n", 11},
      {"Address not an address", base + "Outbox=o\r\nAddress=Fax Gateway\r\n", 11},
      {"outbox cannot be made", base + "Outbox=blocker\\o\r\nAddress=fax@example.com\r\n", 12},
      {"neither outbox nor server", base + "Address=fax@example.com\r\n", 12},
      // The codes the transport promises, not "send failed" for every one.
      {"server without its secret",
       base + "Address=fax@example.com\r\nSmtpUrl=smtp://127.0.0.1:1\r\nSmtpUser=u\r\n", 2},
      {"server unreachable",
       base + "Address=fax@example.com\r\nSmtpUrl=smtp://127.0.0.1:1\r\nSmtpTimeout=5\r\n", 1},
  };
  for (const SettingsRow& r : settings) {
    SCOPED_TRACE(r.name);
    WriteMailboxSettings(r.lines);
    EXPECT_EQ(Send(array(Outbound()).get()), r.want);
  }
}

// The settling journal's text: what is written reads back the same, and a
// line that is no whole entry is skipped rather than half trusted.
TEST(SettleJournal, TextReadsBackAndHalfLinesAreSkipped) {
  using mailbox::Settling;
  using mailbox::UnsettledMail;
  const std::vector<UnsettledMail> mail = {
      {Settling::kDelete, "fax@example.com imaps://mail.example.com/INBOX", "1767225600-42"},
      {Settling::kBadmail, "graph https://graph.example/v1.0 fax@example.com inbox",
       "AAMk/abc+def="},
      {Settling::kDelete, "a\tb", ".."},
  };
  EXPECT_EQ(mailbox::ParseSettleJournal(mailbox::FormatSettleJournal(mail)), mail);
  // Entries no identifier the connector hands out could make are not written.
  EXPECT_EQ(mailbox::FormatSettleJournal({{Settling::kDelete, "m", "a\tb"},
                                          {Settling::kDelete, "m", "a\nb"},
                                          {Settling::kDelete, "m\n", "x"},
                                          {Settling::kDelete, "", "x"},
                                          {Settling::kDelete, "m", ""}}),
            "");
  const struct {
    const char* text;
    std::vector<UnsettledMail> want;
  } rows[] = {
      {"", {}},
      {"delete\tm\tx", {}},  // cut short
      {"move\tm\tx\n", {}},
      {"delete\tx\n", {}},
      {"delete\t\tx\n", {}},
      {"delete\tm\t\n", {}},
      {"badmail\tm\ta b\r\n", {{Settling::kBadmail, "m", "a b"}}},
      {"delete\tm\tx\ngarbage\nbadmail\tn\ty\n",
       {{Settling::kDelete, "m", "x"}, {Settling::kBadmail, "n", "y"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(mailbox::ParseSettleJournal(row.text), row.want);
  }
}

// The journal on disk is replaced whole or not at all: a step that fails
// leaves the old one, and no temporary file.
TEST_F(MailboxConnectorTest, SettleJournalIsReplacedWholeOrNotAtAll) {
  using mailbox::Settling;
  using mailbox::UnsettledMail;
  using testing_support::Call;
  const std::string path = Path("mailbox/received/unsettled mail.txt");
  std::vector<UnsettledMail> read;
  std::string what;
  EXPECT_TRUE(mailbox::ReadSettleJournal(path, &read)) << "a missing journal is empty";
  EXPECT_TRUE(read.empty());
  const std::vector<UnsettledMail> one = {{Settling::kDelete, "m", "V-1"}};
  ASSERT_TRUE(mailbox::WriteSettleJournal(path, one, &what)) << what;
  EXPECT_EQ(ReadFile("mailbox/received/unsettled mail.txt"), "delete\tm\tV-1\n");
  const std::vector<UnsettledMail> two = {one[0], {Settling::kBadmail, "m", "V-2"}};
  for (const testing_support::SeamFault& fault :
       {testing_support::SeamFault{Call::kWrite, "unsettled mail.txt.new", ENOSPC},
        testing_support::SeamFault{Call::kFsync, "unsettled mail.txt.new", EIO},
        testing_support::SeamFault{Call::kRename, "unsettled mail.txt", EIO}}) {
    SCOPED_TRACE(testing_support::CallName(fault.call));
    {
      testing_support::ScopedSeamFault failing(fault);
      EXPECT_FALSE(mailbox::WriteSettleJournal(path, two, &what));
      EXPECT_EQ(failing.hits(), 1);
    }
    EXPECT_FALSE(what.empty());
    ASSERT_TRUE(mailbox::ReadSettleJournal(path, &read));
    EXPECT_EQ(read, one);
    EXPECT_EQ(Entries("mailbox/received"), std::vector<std::string>{"unsettled mail.txt"});
  }
  ASSERT_TRUE(mailbox::WriteSettleJournal(path, two, &what)) << what;
  ASSERT_TRUE(mailbox::ReadSettleJournal(path, &read));
  EXPECT_EQ(read, two);
  ASSERT_TRUE(mailbox::WriteSettleJournal(path, {}, &what)) << what;
  EXPECT_TRUE(Entries("mailbox/received").empty()) << "an empty journal is no file";
}

}  // namespace
}  // namespace mailbox_test
