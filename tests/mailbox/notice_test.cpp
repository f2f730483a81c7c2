// The notice to the sender of a mail that goes to badmail, through the whole
// chain: Maildir inbox, the mailbox connector, the driver loaded with dlopen
// (or mailgate as its own process), and the outbox transport. Each notice
// is read back with GMime.
#include <gmime/gmime.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/notice/notice_log.h"
#include "platform/files.h"
#include "tests/integration/seam_faults.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/support/process.h"

namespace mailbox_test {
namespace {

using testing_support::Call;
using testing_support::ScopedSeamFault;

const std::string kNotifying = std::string(kMailboxSection) + "NotifySender=yes\r\n";

struct ReadNotice {
  std::map<std::string, std::string> headers;  // the raw values, as written
  std::string content_type;                    // "text/plain"
  std::string text;                            // decoded, LF line ends
};

std::string Raw(GMimeObject* object, const char* name) {
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  if (!header) return {};
  const char* value = g_mime_header_get_raw_value(header);
  std::string text = value ? value : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

ReadNotice ParseNotice(const std::string& bytes) {
  g_mime_init();
  ReadNotice notice;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return notice;
  for (const char* name : {"From", "To", "Subject", "In-Reply-To", "References", "Auto-Submitted",
                           "X-Auto-Response-Suppress", "Message-ID"}) {
    notice.headers[name] = Raw(GMIME_OBJECT(message), name);
  }
  if (const char* subject = g_mime_message_get_subject(message)) {
    notice.headers["Subject(decoded)"] = subject;
  }
  GMimeObject* body = g_mime_message_get_mime_part(message);
  if (GMIME_IS_PART(body)) {
    GMimeContentType* type = g_mime_object_get_content_type(body);
    notice.content_type = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                          g_mime_content_type_get_media_subtype(type);
    if (GMIME_IS_TEXT_PART(body)) {
      char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));  // UTF-8
      notice.text = text ? text : "";
      g_free(text);
    }
    notice.text.erase(std::remove(notice.text.begin(), notice.text.end(), '\r'), notice.text.end());
  }
  g_object_unref(message);
  return notice;
}

class NoticeTest : public MailboxTest {
 protected:
  // Every mail in a Maildir's new/ below the scratch folder, read back.
  std::vector<ReadNotice> NoticesIn(const std::string& maildir) {
    std::vector<ReadNotice> notices;
    for (const std::string& name : Entries(maildir + "/new")) {
      notices.push_back(ParseNotice(ReadFile(maildir + "/new/" + name)));
    }
    return notices;
  }
  std::vector<ReadNotice> Notices() { return NoticesIn("mailbox/outbox"); }

  // A gateway of its own below the scratch folder, run by mailgate, its
  // address fax-ME@ME.example, with notices on, sending into `outbox`.
  void Gateway(const std::string& me, const std::string& outbox) {
    for (const char* dir : {"/mailbox/inbox/new", "/mailbox/inbox/cur", "/mailbox/inbox/tmp",
                            "/mailbox/received", "/Data"}) {
      ASSERT_TRUE(platform::MakeDirectories(Path(me + dir)));
    }
    WriteFile(me + "/Data/DRIVER.INI",
              "[ExchangeOnline]\r\nTraceLog=off\r\ncoversheet=Standard\r\nletterhead=Company\r\n"
              "\r\n[Mailbox]\r\nInbox=mailbox\\inbox\r\nBadmail=mailbox\\badmail\r\n"
              "OutputDirectory=mailbox\\received\r\nOutbox=" +
                  outbox + "\r\nAddress=Fax " + me + " <fax-" + me + "@" + me +
                  ".example>\r\nNotifySender=yes\r\n");
  }
  // One `mailgate poll` of that gateway, to its end.
  void Run(const std::string& me) {
    testing_support::RunProgram(MAILGATE,
                                {"--workdir", Path(me), "--connector", MAILBOX_CONNECTOR, "poll"},
                                "", Path(me + ".out"), Path(me + ".err"));
  }
  size_t InBadmail() { return Entries("mailbox/badmail/new").size(); }
};

// The notice to `to`, or a failure.
const ReadNotice* To(const std::vector<ReadNotice>& notices, const std::string& to) {
  for (const ReadNotice& n : notices) {
    if (n.headers.at("To") == to) return &n;
  }
  ADD_FAILURE() << "no notice to " << to;
  return nullptr;
}

TEST_F(NoticeTest, EachReasonGivesANoticeThatAnswersTheMail) {
  WriteMailboxSettings(kNotifying + "MaxMailSize=1\r\n");
  // Addressed to the gateway alone: no fax number.
  Deliver("1700000001.M1P1.test",
          "From: Anna Sender <anna@example.org>\n"
          "To: Fax Gateway <FAX@example.com>\n"
          "Subject: =?UTF-8?Q?Angebot_f=C3=BCr_Bob?=\n"
          "Date: Tue, 06 Jan 2026 10:00:00 +0100\n"
          "Message-ID: <quote-2@example.org>\n"
          "References: <root@example.org> <quote-1@example.org>\n"
          "\n"
          "Please fax this to Bob.\n");
  Deliver("1700000002.M1P1.test",
          "From: bert@example.org\nTo: 5551234@fax.example.com\nSubject: Scans\n"
          "Date: Tue, 06 Jan 2026 11:00:00 +0100\nMessage-ID: <scans@example.org>\n\n" +
              std::string(1100000, 'x') + "\n");
  DeliverFixture("encrypted-other-key.eml");
  // The fax server cannot store x.pdf: every name of its store is taken.
  Deliver("1700000004.M1P1.test",
          "From: Carl <carl@example.org>\nTo: 5551234@fax.example.com\nSubject: Invoice\n"
          "Date: Tue, 06 Jan 2026 12:00:00 +0100\nMessage-ID: <invoice@example.org>\n"
          "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
          "--b\nContent-Type: text/plain\n\nSee the file.\n"
          "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=x.pdf\n"
          "\n%PDF-1.4 not much of one\n--b--\n");
  {
    ScopedSeamFault full_store({Call::kRenameNoReplace, "/store/", EEXIST});
    EXPECT_EQ(PollAll().size(), 0u);
  }
  EXPECT_EQ(InBadmail(), 4u);
  const std::vector<ReadNotice> notices = Notices();
  ASSERT_EQ(notices.size(), 4u);

  struct Row {
    std::string to, subject, in_reply_to, references, date, why;
  };
  const Row rows[] = {
      {"anna@example.org", "Angebot für Bob", "<quote-2@example.org>",
       "<root@example.org> <quote-1@example.org> <quote-2@example.org>",
       "Tue, 06 Jan 2026 10:00:00 +0100",
       "no fax recipient was found in To or Cc: write the fax number as "
       "NUMBER@example.com or Name <NUMBER@example.com>"},
      {"bert@example.org", "Scans", "<scans@example.org>", "<scans@example.org>",
       "Tue, 06 Jan 2026 11:00:00 +0100", "the mail is larger than 1 MB"},
      {"alice@example.org", "Order 4711 (encrypted for another key)",
       "<encrypted-other@example.org>", "<encrypted-other@example.org>",
       "Mon, 05 Jan 2026 09:30:00 +0100", "encrypted for a key this gateway does not hold"},
      {"carl@example.org", "Invoice", "<invoice@example.org>", "<invoice@example.org>",
       "Tue, 06 Jan 2026 12:00:00 +0100",
       "the file 'x.pdf' could not be taken in: the fax server could not store it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.to);
    const ReadNotice* n = To(notices, row.to);
    if (!n) continue;
    EXPECT_EQ(n->headers.at("From"), "Fax Gateway <fax@example.com>");
    EXPECT_EQ(n->headers.at("Subject(decoded)"), "Fax not sent: " + row.subject);
    EXPECT_EQ(n->headers.at("In-Reply-To"), row.in_reply_to);
    EXPECT_EQ(n->headers.at("References"), row.references);
    EXPECT_EQ(n->headers.at("Auto-Submitted"), "auto-replied");
    EXPECT_EQ(n->headers.at("X-Auto-Response-Suppress"), "All");
    EXPECT_NE(n->headers.at("Message-ID"), "");
    EXPECT_EQ(n->content_type, "text/plain");
    EXPECT_NE(n->text.find("Subject: " + row.subject + "\n"), std::string::npos) << n->text;
    EXPECT_NE(n->text.find("Date: " + row.date + "\n"), std::string::npos) << n->text;
    EXPECT_NE(n->text.find("Why: " + row.why + ".\n"), std::string::npos) << n->text;
  }
}

TEST_F(NoticeTest, NoNoticeGoesToAutomaticListOrSystemMailNorToTheGatewayItself) {
  WriteMailboxSettings(kNotifying);
  // Each goes to badmail (no fax recipient); only the last may be answered.
  const std::pair<const char*, const char*> mails[] = {
      {"auto-generated", "From: a1@example.org\nAuto-Submitted: auto-generated\n"},
      {"auto-replied", "From: a2@example.org\nAuto-Submitted: Auto-Replied; by=x\n"},
      {"bulk", "From: a3@example.org\nPrecedence: bulk\n"},
      {"list", "From: a4@example.org\nPrecedence: list\n"},
      {"junk", "From: a5@example.org\nPrecedence: junk\n"},
      {"list-id", "From: a6@example.org\nList-Id: Fax users <fax.lists.example.org>\n"},
      {"list-unsubscribe", "From: a7@example.org\nList-Unsubscribe: <mailto:u@example.org>\n"},
      {"null return path", "Return-Path: <>\nFrom: a8@example.org\n"},
      {"mailer-daemon", "From: Mail Delivery System <MAILER-DAEMON@example.org>\n"},
      {"mailer-daemon path", "Return-Path: <mailer-daemon@example.org>\nFrom: a9@example.org\n"},
      {"gateway itself", "From: Fax Gateway <Fax@Example.COM>\n"},
      {"no sender", "Subject: nobody\n"},
      {"empty sender", "From: \n"},
      {"may be answered", "From: a0@example.org\nAuto-Submitted: no\n"},
  };
  int n = 0;
  for (const auto& [name, head] : mails) {
    Deliver("17000000" + std::to_string(10 + n++) + ".M1P1.test",
            std::string(head) + "To: fax@example.com\nSubject: " + name + "\n\nhi\n");
  }
  testing::internal::CaptureStderr();
  PollAll();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(InBadmail(), std::size(mails));
  const std::vector<ReadNotice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].headers.at("To"), "a0@example.org");

  // Off unless asked for.
  WriteMailboxSettings(kMailboxSection);
  Deliver("1700000099.M1P1.test", "From: b@example.org\nTo: fax@example.com\n\nhi\n");
  PollAll();
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(NoticeTest, ANoticeThatCannotGoIsToldAndTheMailStaysInBadmail) {
  // The outbox is a file: no Maildir can be made there.
  WriteFile("mailbox/outbox", "in the way");
  WriteMailboxSettings(kNotifying);
  Deliver("1700000001.M1P1.test", "From: a@example.org\nTo: fax@example.com\n\nhi\n");
  Deliver("1700000002.M1P1.test", "From: b@example.org\nTo: fax@example.com\n\nhi\n");
  Deliver("1700000003.M1P1.test", "From: c@example.org\nTo: 5551234@fax.example.com\n\nfine\n");
  testing::internal::CaptureStderr();
  const auto records = PollAll();
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(InBadmail(), 2u);
  // Told once, not once per mail.
  const std::string line = "a notice to the sender of a mail in badmail could not be sent";
  const size_t at = told.find(line);
  EXPECT_NE(at, std::string::npos) << told;
  EXPECT_EQ(told.find(line, at + 1), std::string::npos) << told;
}

TEST_F(NoticeTest, NotifyPerHourHoldsAcrossProcessesRunningAtOnce) {
  WriteMailboxSettings(kNotifying + "NotifyPerHour=2\r\n");
  const auto deliver_from = [&](const std::string& from, int count, int first) {
    for (int i = 0; i < count; ++i) {
      Deliver("17000001" + std::to_string(first + i) + ".M1P1.test",
              "From: " + from + "\nTo: fax@example.com\nSubject: try " + std::to_string(first + i) +
                  "\n\nhi\n");
    }
  };
  // One sender writing its address two ways.
  deliver_from("Dora <dora@example.org>", 8, 10);
  deliver_from("DORA@Example.org", 8, 20);
  const auto gateway = [&](const std::string& name) {
    return testing_support::StartProgram(
        MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "poll"},
        Path(name + ".out"), Path(name + ".err"));
  };
  const pid_t a = gateway("a");
  const pid_t b = gateway("b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  testing_support::WaitForExit(a);
  testing_support::WaitForExit(b);
  EXPECT_EQ(InBadmail(), 16u) << ReadFile("a.err") << ReadFile("b.err");
  EXPECT_EQ(Notices().size(), 2u) << ReadFile("a.err") << ReadFile("b.err");

  // A later run still counts them; another sender has a count of its own.
  deliver_from("dora@example.org", 1, 30);
  deliver_from("emil@example.org", 1, 40);
  EXPECT_EQ(testing_support::WaitForExit(gateway("c")), 0) << ReadFile("c.err");
  EXPECT_EQ(InBadmail(), 18u);
  const std::vector<ReadNotice> notices = Notices();
  EXPECT_EQ(notices.size(), 3u);
  EXPECT_EQ(
      std::count_if(notices.begin(), notices.end(),
                    [](const ReadNotice& n) { return n.headers.at("To") == "emil@example.org"; }),
      1);
  EXPECT_NE(ReadFile("c.err").find("no more notices go to dora@example.org within the hour"),
            std::string::npos)
      << ReadFile("c.err");

  // Who wrote to the gateway is for its user alone.
  struct stat st {};
  ASSERT_EQ(stat(Path("mailbox/received/notices sent.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NoticeTest, TwoGatewaysAnsweringEachOtherStopAfterOneNotice) {
  // Each gateway's outbox is the other's inbox.
  Gateway("a", Path("b/mailbox/inbox"));
  Gateway("b", Path("a/mailbox/inbox"));
  // B wrote to A as a person would, with no fax number: A answers once.
  WriteFile("a/mailbox/inbox/new/1700000001.M1P1.test",
            "From: Fax b <fax-b@b.example>\nTo: fax-a@a.example\nSubject: Report\n"
            "Message-ID: <report@b.example>\n\nDone.\n");
  for (int round = 0; round < 3; ++round) {
    Run("a");
    Run("b");
  }
  EXPECT_EQ(Entries("a/mailbox/inbox/new"), std::vector<std::string>{})
      << ReadFile("a.err") << ReadFile("a.out");
  EXPECT_EQ(Entries("b/mailbox/inbox/new"), std::vector<std::string>{});
  EXPECT_EQ(Entries("a/mailbox/badmail/new").size(), 1u);
  // B set A's notice aside, addressed to B alone, and answered it not.
  const std::vector<ReadNotice> in_b = NoticesIn("b/mailbox/badmail");
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_b[0].headers.at("To"), "fax-b@b.example");
  EXPECT_EQ(in_b[0].headers.at("In-Reply-To"), "<report@b.example>");
}

TEST_F(NoticeTest, AResponderThatAnswersEveryMailHearsNoMoreThanNotifyPerHour) {
  // The test plays a responder that answers every mail it gets, as a person
  // would, with no Auto-Submitted, and again with no fax number.
  Gateway("a", Path("r"));
  ASSERT_TRUE(platform::MakeDirectories(Path("r/new")));
  const auto answer = [&](int n) {
    WriteFile("a/mailbox/inbox/new/17000002" + std::to_string(n) + ".M1P1.test",
              "From: robot@r.example\nTo: fax-a@a.example\nSubject: Re: " + std::to_string(n) +
                  "\n\nThank you for your mail.\n");
  };
  answer(0);
  int answered = 1;
  for (int round = 0; round < 10; ++round) {
    Run("a");
    for (const std::string& name : Entries("r/new")) {
      std::filesystem::rename(Path("r/new/" + name), Path("r/seen-" + name));
      answer(answered++);
    }
  }
  EXPECT_EQ(answered, 4) << "three notices, the default NotifyPerHour, and no more";
  EXPECT_EQ(Entries("a/mailbox/badmail/new").size(), 4u);
  EXPECT_EQ(Entries("a/mailbox/inbox/new"), std::vector<std::string>{});
}

TEST_F(NoticeTest, TheSetUpCheckWantsTheAddressNoticesComeFrom) {
  const auto check = [&] {
    return testing_support::RunProgram(
        MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "check"}, "",
        Path("check.out"), Path("check.err"));
  };
  std::string without_address = kNotifying;
  without_address.erase(without_address.find("Address="),
                        std::string("Address=Fax Gateway <fax@example.com>\r\n").size());
  WriteMailboxSettings(without_address);
  testing_support::Outcome run = check();
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find("notices to senders: NotifySender=yes needs Address"), std::string::npos)
      << run.out;
  WriteMailboxSettings(kNotifying);
  run = check();
  EXPECT_NE(run.out.find("notices to senders from fax@example.com: ok"), std::string::npos)
      << run.out;
}

TEST(NoticeLog, TextReadsBackAndBrokenLinesAreSkipped) {
  using mailbox::SentNotice;
  const std::vector<SentNotice> sent = {{1767225600, "anna@example.org"}, {5, "B@x"}};
  EXPECT_EQ(mailbox::ParseNoticeLog(mailbox::FormatNoticeLog(sent)), sent);
  // No address a notice goes to holds a blank or a line end.
  EXPECT_EQ(mailbox::FormatNoticeLog({{1, "a b@x"}, {2, "c@x\nd@y"}, {3, ""}}), "");
  const std::pair<const char*, size_t> texts[] = {
      {"5\ta@b\n", 1},
      {"5\ta@b", 0},
      {"x\ta@b\n", 0},
      {"5\t\n", 0},
      {"5 a@b\n", 0},
      {"-5\ta@b\n", 0},
      {"5\ta@b\r\n6\tc@d\n", 2},
      {"99999999999999999999\ta@b\n", 0},
  };
  for (const auto& [text, entries] : texts) {
    EXPECT_EQ(mailbox::ParseNoticeLog(text).size(), entries) << text;
  }
}

TEST(NoticeLog, OnlyTheLastHourOfOneSenderCounts) {
  const std::vector<mailbox::SentNotice> sent = {
      {100, "A@b"}, {3000, "a@b"}, {3000, "c@d"}, {3700, "a@b"}, {9000, "a@b"}};
  EXPECT_EQ(mailbox::NoticesWithin(sent, "a@B", 3700), 2);  // not 100, nor one from the future
  EXPECT_EQ(mailbox::StillCounting(sent, 3700).size(), 3u);
}

TEST(NoticeMail, ALongThreadKeepsItsRootAndItsLatestReferences) {
  mailbox::OutgoingMail mail;
  mail.from_address = "fax@example.com";
  mail.to = {"anna@example.org"};
  mail.subject = "Fax not sent";
  mail.lines = {"text"};
  mail.text_only = true;
  mail.auto_submitted = "auto-replied";
  for (int i = 0; i < 30; ++i) mail.references.push_back("r" + std::to_string(i) + "@x");
  mail.references.insert(mail.references.begin() + 5, "bad id@x");  // not writable: dropped
  mail.in_reply_to = "last@x";
  mailbox::MailHead head;
  ASSERT_TRUE(mailbox::ReadMailHead(mailbox::BuildMail(mail, mailbox::LineEnds::kCrLf), &head));
  ASSERT_EQ(head.references.size(), 20u);
  EXPECT_EQ(head.references.front(), "r0@x");
  EXPECT_EQ(head.references[1], "r12@x");
  EXPECT_EQ(head.references.back(), "last@x");

  // An id that cannot be written as it is gives no answer's fields at all.
  mail.in_reply_to = "a>\r\nBcc: x@y";
  const std::string bytes = mailbox::BuildMail(mail, mailbox::LineEnds::kCrLf);
  EXPECT_EQ(bytes.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(bytes.find("Bcc"), std::string::npos);
}

}  // namespace
}  // namespace mailbox_test
