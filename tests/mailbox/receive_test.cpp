// Received mail through the whole chain: Maildir files, the mailbox
// connector, the driver loaded with dlopen, and the fax records it makes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/received.h"
#include "platform/codepage.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/support/temp_dir.h"

namespace mailbox_test {
namespace {

class MailboxReceiveTest : public MailboxTest {};

struct Person {
  std::string name, organisation, number;
};

std::vector<Person> RecipientsOf(const CMessage& m) {
  std::vector<Person> people;
  for (const auto& r : m.Recipients) {
    people.push_back({Utf8(r->Name), Utf8(r->Organisation), r->Put.Text3});
  }
  return people;
}

const CMessage* WithSubject(const std::vector<std::unique_ptr<CMessage>>& records,
                            const std::string& utf8_subject) {
  for (const auto& r : records) {
    if (r->Subject == Ansi(utf8_subject)) return r.get();
  }
  ADD_FAILURE() << "no record with subject " << utf8_subject;
  return nullptr;
}

TEST_F(MailboxReceiveTest, ExampleMailboxBecomesFaxMessagesOldestFirstAndLeavesNothingBehind) {
  DeliverExamples();
  const auto records = PollAll();

  std::vector<std::string> subjects;
  for (const auto& r : records) subjects.push_back(Utf8(r->Subject));
  EXPECT_EQ(subjects, ExampleSubjects());
  EXPECT_TRUE(Entries("mailbox/inbox/new").empty());
  EXPECT_TRUE(Entries("mailbox/inbox/cur").empty());
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{})
      << "the connector's output directory must be empty after the poll";
  // The one mail that is no mail at all.
  EXPECT_EQ(FilesBelow("mailbox/badmail"),
            std::vector<std::string>{"new/1767265200.M700007P4242.mail.example.com"});
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"Corrupted message, or fax recipient not valid. "
                                                   "Message moved to Exchange badmail."});
}

// Mail as clients send it, through the Maildir, the connector from the
// registry and the driver by dlopen: opaque S/MIME signed, encrypted for
// the gateway (and signed inside), Outlook's winmail.dat, a meeting invite,
// each as its sender meant it; encrypted for another key refused.
TEST_F(MailboxReceiveTest, MailAsClientsSendItBecomesWhatItsSenderMeant) {
  const std::string keys = std::string(MAIL_FIXTURES) + "/keys/";
  WriteFile("gateway.key", ReadBinary(keys + "gateway.key"));
  ASSERT_EQ(chmod(Path("gateway.key").c_str(), 0600), 0);
  WriteMailboxSettings(std::string(kMailboxSection) + "SmimeCaFile=" + keys + "ca.pem\r\n" +
                       "SmimeCertificateFile=" + keys + "gateway.pem\r\n" +
                       "SmimeKeyFile=" + Path("gateway.key") + "\r\n");
  const char* mails[] = {"signed-opaque.eml", "encrypted.eml", "tnef.eml", "invite.eml",
                         "encrypted-other-key.eml"};
  int n = 0;
  for (const char* name : mails) {
    const std::string content = ReadBinary(std::string(MAIL_FIXTURES) + "/" + name);
    ASSERT_FALSE(content.empty()) << name;
    Deliver("17673000" + std::to_string(10 + n++) + ".M1P1.test", content);
  }
  testing::internal::CaptureStderr();
  const auto records = PollAll();
  const std::string told = testing::internal::GetCapturedStderr();

  struct Want {
    const char* subject;
    std::string body;
    std::vector<std::string> files;  // after the body
  };
  const std::string order = "Please fax the attached order to the supplier.";
  const std::vector<Want> wants = {
      {"Order 4711 (opaque signature)", order, {"order.pdf"}},
      {"Order 4711 (encrypted)", order, {"order.pdf"}},
      {"Rich text from Outlook", "Casdasdfasdfasd", {"zappa_av1.jpg", "bookmark.htm"}},
      {"Meeting: supplier review", "Supplier review, Tuesday 13 January 2026", {}},
  };
  ASSERT_EQ(records.size(), wants.size());
  for (const Want& w : wants) {
    SCOPED_TRACE(w.subject);
    const CMessage* m = WithSubject(records, w.subject);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(BodyText(*m).find(w.body), std::string::npos) << BodyText(*m);
    const std::vector<RecordFile> files = FilesOf(*m);
    ASSERT_EQ(files.size(), w.files.size() + 1);
    for (size_t i = 0; i < w.files.size(); ++i) {
      EXPECT_EQ(Utf8(files[i + 1].name), w.files[i]);
      EXPECT_GT(files[i + 1].size, 0);
    }
    if (!w.files.empty() && w.files[0] == "order.pdf") {
      EXPECT_EQ(ReadBinary(files[1].path).compare(0, 8, "%PDF-1.4"), 0);
    }
    if (!w.files.empty() && w.files[0] == "zappa_av1.jpg") {
      EXPECT_EQ(files[1].size, 2937);
      EXPECT_EQ(files[2].size, 85805);
    }
  }
  EXPECT_EQ(FilesBelow("mailbox/badmail"), std::vector<std::string>{"new/1767300014.M1P1.test"});
  EXPECT_NE(told.find("is encrypted and cannot be taken in: encrypted for a key this gateway "
                      "does not hold"),
            std::string::npos)
      << told;
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{});
}

TEST_F(MailboxReceiveTest, RecipientsWithCommasInTheirNamesStayWithTheirNumbers) {
  DeliverFixture("recipients.eml");
  const auto record = PollOne();
  ASSERT_NE(record, nullptr);
  const std::vector<Person> got = RecipientsOf(*record);
  const std::vector<Person> want = {
      {"Smith  Bob ", "Acme  Inc.", "5551234"},
      {"O'Neil  Pat", "", "5552222"},
      {"Müller  Hans ", "Grün GmbH", "5553333"},
      {"", "", "5554444"},           // no display name: the address, which the driver drops
      {"Doe  Jane", "", "5555555"},  // a member of a group in Cc
      {"", "", "5556666"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("recipient " + std::to_string(i + 1) + ", number " + want[i].number);
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].organisation, want[i].organisation);
  }
  EXPECT_EQ(record->Sender.FromLine, "kim.lee@example.com");
  EXPECT_EQ(record->Sender.SenderNameFirst, "Lee,");
  EXPECT_EQ(record->Sender.SenderNameLast, "Kim");
}

TEST_F(MailboxReceiveTest, EncodedSubjectSenderAndFileNameAreDecoded) {
  DeliverExamples();
  const auto records = PollAll();
  const CMessage* m = WithSubject(records, "Angebot für Größe XL – bitte prüfen");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Utf8(m->Sender.SenderNameFirst), "Jörg");
  EXPECT_EQ(Utf8(m->Sender.SenderNameLast), "Müller");
  ASSERT_EQ(RecipientsOf(*m).size(), 1u);
  EXPECT_EQ(RecipientsOf(*m)[0].name, "François Lévesque ");
  EXPECT_EQ(RecipientsOf(*m)[0].organisation, "Société Exemple");
  const std::vector<RecordFile> files = FilesOf(*m);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Utf8(files[1].name), "Prüfbericht März.pdf");  // RFC 2231
  // A text part in ISO-8859-1, quoted-printable.
  EXPECT_NE(BodyText(*m).find(Ansi("anbei unser Prüfbericht für März.")), std::string::npos)
      << BodyText(*m);
}

TEST_F(MailboxReceiveTest, AttachmentsArriveByteForByteInTheMessageStore) {
  DeliverExamples();
  const auto records = PollAll();
  const CMessage* invoice = WithSubject(records, "Invoice 2026-0042 and signed delivery note");
  const CMessage* report = WithSubject(records, "Angebot für Größe XL – bitte prüfen");
  ASSERT_NE(invoice, nullptr);
  ASSERT_NE(report, nullptr);
  struct Want {
    const CMessage* record;
    size_t index;
    std::string name, original;
    FILETYPE type;
  };
  for (const Want& w : {
           Want{invoice, 1, "invoice-2026-0042.pdf", "files/invoice-2026-0042.pdf", FT_IMAGE},
           Want{invoice, 2, "delivery-note.tif", "files/delivery-note.tif", FT_IMAGE},
           Want{report, 1, "Prüfbericht März.pdf", "files/pruefbericht-maerz.pdf", FT_IMAGE},
       }) {
    SCOPED_TRACE(w.name);
    const std::vector<RecordFile> files = FilesOf(*w.record);
    ASSERT_GT(files.size(), w.index);
    const RecordFile& f = files[w.index];
    EXPECT_EQ(Utf8(f.name), w.name);
    EXPECT_EQ(f.type, w.type);
    EXPECT_EQ(f.path.compare(0, Path("Data/store/").size(), Path("Data/store/")), 0) << f.path;
    const std::string original = ReadBinary(ExampleFile(w.original));
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(ReadBinary(f.path), original);
    EXPECT_EQ(f.size, static_cast<int32_t>(original.size()));
  }
}

TEST_F(MailboxReceiveTest, HtmlAndTextBodiesGiveTheFaxText) {
  DeliverExamples();
  const auto records = PollAll();
  const CMessage* text = WithSubject(records, "Delivery schedule for January");
  const CMessage* html = WithSubject(records, "Price list update");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(html, nullptr);
  // Plain text keeps its lines, blank ones and leading blanks included, and
  // its "<" and "&" come through the HTML escaping unchanged.
  EXPECT_EQ(BodyText(*text),
            "Hello Bob,\n"
            "\n"
            "the January deliveries leave our warehouse on these days:\n"
            "\n"
            "  Mon 5 Jan   pallets 1-4\n"
            "  Wed 7 Jan   pallets 5-9 & the spare parts box\n"
            "\n"
            "Orders < 10 units ship with the next regular run.\n"
            "\n"
            "Best regards,\n"
            "Alice Baker\n"
            "Logistics, Example Trading");
  // The HTML part wins over the text part: style dropped, entities and
  // UTF-8 text turned into the code page.
  EXPECT_EQ(BodyText(*html), Ansi("Dear colleagues,\n"
                                  "from 1 February the prices below apply – all in €:\n"
                                  "Widget A  12,50 €\n"
                                  "Widget B & wall mount  19,90 €\n"
                                  "Café orders of <5 units get no discount.\n"
                                  "Kind regards\n"
                                  "Carla Dupont"));
  EXPECT_EQ(FilesOf(*html).size(), 1u);
}

TEST_F(MailboxReceiveTest, AwkwardFileNamesAreMadeSafeAndUnique) {
  DeliverFixture("files.eml");
  const auto record = PollOne();
  ASSERT_NE(record, nullptr);
  struct Want {
    std::string name, content;
  };
  const std::vector<Want> want = {
      {"Lieferschein Nr. 5_ Kopie.tif", std::string("II*\0-tif-bytes-\0\xff", 17)},
      {"_.._etc_passwd", "root:x:0:0"},
      {"scan.pdf", "%PDF-1.4 first scan"},
      {"SCAN-2.pdf", "%PDF-1.4 second scan"},
      {"attachment.pdf", "%PDF-1.4 nameless"},
      {"body-2.html", "<p>an attached page</p>"},
      {"Original order.eml", ""},  // the forwarded mail, checked below
  };
  const std::vector<RecordFile> files = FilesOf(*record);
  ASSERT_EQ(files.size(), want.size() + 1) << "the body, then every attachment but the "
                                              "inline logo and the empty file";
  EXPECT_EQ(BodyText(*record), "See the attached files.");
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(Utf8(files[i + 1].name), want[i].name);
    if (!want[i].content.empty()) {
      EXPECT_EQ(ReadBinary(files[i + 1].path), want[i].content);
    }
  }
  EXPECT_NE(ReadBinary(files.back().path).find("Subject: Original order"), std::string::npos);
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{});
}

TEST_F(MailboxReceiveTest, FaxHeadersReachTheRecord) {
  struct Row {
    const char* name;
    std::string headers;
    int32_t priority;
    std::string letterhead, cover_sheet, extra_text;
    int32_t off_peak = 0;
    const char* send_time = nullptr;  // local time the record must hold
  };
  const std::vector<Row> rows = {
      {"no fax headers", "", 1, "Company", "Standard", ""},
      {"urgent in small letters", "X-Fax-Priority: urgent\n", 2, "Company", "Standard", ""},
      {"header name in capitals", "X-FAX-PRIORITY: Background\n", 0, "Company", "Standard", ""},
      {"importance high", "Importance: High\n", 2, "Company", "Standard", ""},
      {"importance low", "Importance: low\n", 0, "Company", "Standard", ""},
      {"fax priority wins over importance", "X-Fax-Priority: Normal\nImportance: high\n", 1,
       "Company", "Standard", ""},
      {"unknown priority word", "X-Fax-Priority: asap\n", 1, "Company", "Standard", ""},
      {"send time", "X-Fax-Send-Time: 2026-12-24 08:00:00\n", 1, "Company", "Standard", "", 0,
       "2026-12-24 08:00:00"},
      {"off peak", "X-Fax-Send-Time: off peak\n", 1, "Company", "Standard", "", 1},
      {"letterhead and cover sheet named",
       "X-Fax-Letterhead: Logistics\nx-fax-cover-sheet: Confidential\n", 1, "Logistics",
       "Confidential", ""},
      {"letterhead and cover sheet empty", "X-Fax-Letterhead:\nX-Fax-Cover-Sheet:\n", 1, "",
       "<None>", ""},
      {"encoded note", "X-Fax-Note: =?UTF-8?Q?R=C3=BCckruf_bitte?=\n", 1, "Company", "Standard",
       Ansi("Rückruf bitte")},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Deliver("17000000" + std::to_string(10 + n++) + ".M1P1.test",
            "From: a@example.com\nTo: 5551234@fax.example.com\nSubject: " + std::string(row.name) +
                "\n" + row.headers + "\nbody\n");
    const auto record = PollOne();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Priority, row.priority);
    EXPECT_EQ(record->Letterhead, row.letterhead);
    EXPECT_EQ(record->CoverSheet, row.cover_sheet);
    EXPECT_EQ(record->ExtraText, row.extra_text);
    EXPECT_EQ(record->OffPeak, row.off_peak);
    if (row.send_time) {
      std::tm t{};
      ASSERT_NE(strptime(row.send_time, "%Y-%m-%d %H:%M:%S", &t), nullptr);
      t.tm_isdst = -1;
      EXPECT_EQ(record->SendTime, static_cast<int32_t>(std::mktime(&t)));
    }
  }
}

TEST_F(MailboxReceiveTest, FileNamesAreUtf8OnDiskAndSafeInTheCodePage) {
  // Names in RFC 2231 form: one the code page can spell, one it cannot.
  Deliver("1700000001.M1P1.test",
          "From: a@example.com\nTo: 5551234@fax.example.com\nSubject: names\n"
          "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
          "--b\nContent-Type: text/plain\n\nsee files\n"
          "--b\nContent-Type: application/pdf\n"
          "Content-Disposition: attachment; filename*=UTF-8''Pr%C3%BCfbericht%20M%C3%A4rz.pdf\n\n"
          "%PDF-1\n"
          "--b\nContent-Type: application/pdf\n"
          "Content-Disposition: attachment; filename*=UTF-8''%E5%A0%B1%E5%91%8A%20M%C3%A4rz.pdf\n\n"
          "%PDF-2\n"
          "--b--\n");
  // What the connector hands over names files the disk spells in UTF-8.
  platform::ComPtr<IExchangeOnlineConnector> connector = NewConnector();
  ASSERT_TRUE(connector);
  platform::SafeArray array;
  ASSERT_EQ(connector->ReceiveMessage(array.Put()), S_OK);
  ASSERT_TRUE(array);
  BSTR element = nullptr;
  int32_t index = 4;
  ASSERT_EQ(SafeArrayGetElement(array.get(), &index, &element), S_OK);
  const platform::Bstr paths(element);
  const std::string list = platform::WideToAnsi(paths.view());
  const std::string first = list.substr(0, list.find(','));
  const std::string dir = first.substr(0, first.rfind('/'));
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::directory_iterator(platform::AnsiToUtf8(dir))) {
    on_disk.push_back(entry.path().filename().string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk,
            (std::vector<std::string>{"Prüfbericht März.pdf", "__ März.pdf", "body.html"}));
  connector.Reset();

  const auto record = PollOne();
  ASSERT_NE(record, nullptr);
  const std::vector<RecordFile> files = FilesOf(*record);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Utf8(files[1].name), "Prüfbericht März.pdf");
  EXPECT_EQ(ReadBinary(files[1].path), "%PDF-1");
  EXPECT_EQ(Utf8(files[2].name), "__ März.pdf");
  EXPECT_EQ(ReadBinary(files[2].path), "%PDF-2");
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{});
}

// A Maildir keeps mail with LF, an IMAP server hands it over with CR LF:
// either way the message store gets the same files.
TEST_F(MailboxReceiveTest, SameMailGivesTheSameFilesWhateverItsLineEnds) {
  const std::string lf =
      "From: a@example.com\nTo: 5551234@fax.example.com\nSubject: line ends\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=cut\n\n"
      "--cut\nContent-Type: text/html\n\n<p>first\nsecond</p>\n"
      "--cut\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
      "first note\n\nsecond note\n"
      "--cut\nContent-Type: message/rfc822\n\nFrom: x@y\nSubject: Original\n\nforwarded\n"
      "--cut--\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::vector<std::vector<std::pair<std::string, std::string>>> stored;
  for (const std::string& mail : {lf, crlf}) {
    Deliver("17000000" + std::to_string(10 + stored.size()) + ".M1P1.test", mail);
    const auto record = PollOne();
    ASSERT_NE(record, nullptr);
    stored.emplace_back();
    for (const RecordFile& f : FilesOf(*record)) {
      stored.back().emplace_back(Utf8(f.name), ReadBinary(f.path));
    }
  }
  ASSERT_EQ(stored[0].size(), 3u);
  EXPECT_EQ(stored[0], stored[1]);
  EXPECT_EQ(stored[0][1].second, "first note\r\n\r\nsecond note");
}

// The folder of a received mail, for identifiers as stores give them
// (Graph's have '/', '+' and '='; anything printable may come): it lies
// directly inside the output directory, is made for this process alone, and
// ForgetReceived removes it and nothing else.
class ReceivedFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    out_ = root_ / "out";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out_ + "/other").c_str(), 0755), 0);
    Write(out_ + "/other/another-mail.pdf", "%PDF other");
    Write(root_ / "keep.txt", "beside the output directory");
    ASSERT_EQ(mailbox::ParseMail("From: a@b\nTo: 5551234@fax.example.com\nMIME-Version: 1.0\n"
                                 "Content-Type: multipart/mixed; boundary=cut\n\n"
                                 "--cut\nContent-Type: text/plain\n\nplease fax\n"
                                 "--cut\nContent-Type: application/pdf\n"
                                 "Content-Disposition: attachment; filename=scan.pdf\n\n%PDF-1\n"
                                 "--cut--\n",
                                 &mail_),
              mailbox::ParseResult::kOk);
  }
  static void Write(const std::string& path, const std::string& text) {
    platform::File f = platform::File::Open(path, platform::File::Mode::kCreateEmpty,
                                            platform::File::Share::kShared);
    ASSERT_TRUE(f.Write(text) && f.Close()) << path;
  }
  // Every path below the scratch folder, links not followed, sorted.
  std::vector<std::string> Tree() const {
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(root_.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      paths.push_back(it->path().lexically_relative(root_.path()).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  static int Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  testing_support::TempDir root_{"received-folder"};
  std::string out_;
  mailbox::ReceivedMail mail_;
};

TEST_F(ReceivedFolderTest, AnyIdentifierStaysInsideTheOutputDirectory) {
  const std::vector<std::string> before = Tree();
  const std::vector<std::string> ids = {
      "..", ".", "a/../../x", "AAMk/abc+def=", "", "../other", "Prüfung 1,2", std::string(300, '/'),
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE("id \"" + id + "\"");
    connector::InboundMail inbound;
    ASSERT_TRUE(mailbox::WriteReceived(out_, id, mail_, &inbound)) << platform::ErrorText(errno);
    std::vector<std::string> paths =
        mailbox::SplitCommas(platform::WideToAnsi(inbound.attachment_paths));
    paths.push_back(platform::WideToAnsi(inbound.body_path));
    ASSERT_EQ(paths.size(), 2u);
    const std::string folder = paths[0].substr(0, paths[0].rfind('/'));
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(path.substr(0, path.rfind('/')), folder);
      EXPECT_EQ(Mode(path), 0600);
    }
    EXPECT_EQ(std::filesystem::path(folder).parent_path().string(), out_);
    EXPECT_EQ(std::filesystem::canonical(folder).parent_path(), std::filesystem::canonical(out_));
    EXPECT_EQ(Mode(folder), 0700);

    mailbox::ForgetReceived(out_, id);
    EXPECT_EQ(Tree(), before);
  }
}

TEST_F(ReceivedFolderTest, LinkPlantedAtTheFoldersNameIsNeverFollowed) {
  const std::string id = "AAMk/abc+def=";
  const std::string name = mailbox::DirectoryNameForId(id);
  ASSERT_EQ(mkdir((root_ / "elsewhere").c_str(), 0755), 0);
  Write(root_ / "elsewhere/theirs.txt", "not the gateway's");
  ASSERT_EQ(symlink((root_ / "elsewhere").c_str(), (out_ + "/" + name).c_str()), 0);
  const std::vector<std::string> before = Tree();

  connector::InboundMail inbound;
  EXPECT_FALSE(mailbox::WriteReceived(out_, id, mail_, &inbound));
  EXPECT_EQ(errno, EEXIST);
  mailbox::ForgetReceived(out_, id);
  EXPECT_EQ(Tree(), before) << "nothing written through the link, nothing removed";
}

TEST_F(ReceivedFolderTest, FolderLeftByAnEarlierProcessIsMadeAfresh) {
  const std::string id = "1767225600.M1P2.host";
  const std::string folder = out_ + "/" + id;
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  Write(folder + "/scan.pdf", "a stale copy");
  Write(folder + "/.part", "half a file");
  connector::InboundMail inbound;
  ASSERT_TRUE(mailbox::WriteReceived(out_, id, mail_, &inbound)) << platform::ErrorText(errno);
  EXPECT_EQ(Mode(folder), 0700);
  EXPECT_EQ(ReadBinary(folder + "/scan.pdf"), "%PDF-1");
  EXPECT_FALSE(platform::IsRegularFile(folder + "/.part"));
  // Another spelling of the name is another mail's folder: not touched.
  EXPECT_FALSE(mailbox::WriteReceived(out_, "1767225600.m1p2.HOST", mail_, &inbound));
  mailbox::ForgetReceived(out_, "1767225600.m1p2.HOST");
  EXPECT_EQ(ReadBinary(folder + "/scan.pdf"), "%PDF-1");
  mailbox::ForgetReceived(out_, id);
  EXPECT_FALSE(platform::IsDirectory(folder));
}

TEST_F(MailboxReceiveTest, MailThatCannotBecomeAFaxGoesToBadmail) {
  Deliver("1700000001.M1P1.test", "EHLO relay.example.net\r\nMAIL FROM:<a@b>\r\n");
  Deliver("1700000002.M1P1.test", "From: a@example.com\nBcc: 5551234@fax.example.com\n\nhi\n");
  Deliver("1700000003.M1P1.test", "From: a@example.com\nTo: 5551234@fax.example.com\n\nfine\n");
  const auto records = PollAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(BodyText(*records[0]), "fine");
  EXPECT_EQ(FilesBelow("mailbox/badmail"),
            (std::vector<std::string>{"new/1700000001.M1P1.test", "new/1700000002.M1P1.test"}));
  EXPECT_EQ(ErrorTexts().size(), 2u);
  EXPECT_EQ(FilesBelow("mailbox/received"), std::vector<std::string>{});
}

}  // namespace
}  // namespace mailbox_test
