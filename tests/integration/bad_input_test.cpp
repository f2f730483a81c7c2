// Input that a mail, a connector or an administrator can get wrong, through
// the driver's real entries: each has a clear outcome, nothing is lost, and
// nothing outside the driver's own places is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "components/inprocess/inprocess_connector.h"
#include "platform/codepage.h"
#include "tests/integration/harness.h"

namespace {

using connector::Inbound;
using connector::Index;
using inprocess::TheMailbox;
using testing_support::DriverTest;

// Each test starts and ends with an empty in-process mailbox, and SetUp registers the in-process
// connector, so a driver made here takes the arrays pushed onto TheMailbox().queue.
class BadInputTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    TheMailbox().Reset();
    inprocess::Register();
  }
  void TearDown() override {
    DriverTest::TearDown();
    TheMailbox().Reset();
  }
  // The 17 elements of a plain mail with identifier "M1".
  static std::vector<std::string> Mail() {
    // Elements not set here stay empty strings; the status "0" and the identifier "M1" are what
    // the tests later find in TheMailbox().deleted.
    std::vector<std::string> e(connector::kInboundSize);
    e[Index(Inbound::kFromLine)] = "jane@example.com";
    e[Index(Inbound::kSubject)] = "Subject";
    e[Index(Inbound::kRecipientNames)] = "Bob";
    e[Index(Inbound::kRecipientAddresses)] = "5551234@fax.example.com";
    e[Index(Inbound::kStatus)] = "0";
    e[Index(Inbound::kMessageId)] = "M1";
    return e;
  }
  // The array is queued before a fresh driver is made, and the result of that single
  // GetNextMessage is returned; the tests read 1 as a mail converted and 0 as none.
  int PollOnce(platform::SafeArray array) {
    TheMailbox().queue.push_back(std::move(array));
    auto driver = MakeDriver();
    return GetNextMessage(driver->get());
  }
  // True only when the mailbox recorded no deletion and no move to badmail.
  bool NothingDeletedOrMoved() {
    return TheMailbox().deleted.empty() && TheMailbox().badmailed.empty();
  }
};

// A SAFEARRAYBOUND is {element count, lower bound}, so {{kInboundSize, 1}} asks for kInboundSize
// elements indexed from 1, and each bound adds a dimension.
platform::SafeArray ArrayWithBounds(std::vector<SAFEARRAYBOUND> bounds, VARTYPE type) {
  return platform::SafeArray(
      SafeArrayCreate(type, static_cast<unsigned>(bounds.size()), bounds.data()));
}

TEST_F(BadInputTest, ArraysOfAnotherShapeAreReportedAndNoMailIsTouched) {
  struct Row {
    const char* label;
    platform::SafeArray (*make)();
  };
  // Each row breaks the expected shape in one way only: the lower bound, the number of dimensions,
  // the element type or the element count.
  const Row rows[] = {
      {"lower bound 1",
       [] {
         return ArrayWithBounds({{connector::kInboundSize, 1}}, VT_BSTR);
       }},
      {"two dimensions",
       [] {
         return ArrayWithBounds({{connector::kInboundSize, 0}, {2, 0}}, VT_BSTR);
       }},
      {"integers, not texts",
       [] {
         return ArrayWithBounds({{connector::kInboundSize, 0}}, VT_I4);
       }},
      {"only 15 elements",
       [] {
         // A proper string array with only kInboundRequiredUpper elements, fewer than the driver
         // requires.
         return inprocess::MakeArray(
             std::vector<std::string>(connector::kInboundRequiredUpper, "0"));
       }},
      {"no elements",
       [] {
         return ArrayWithBounds({{0, 0}}, VT_BSTR);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The mailbox and error.log are cleared for each row, so the single error text expected below
    // comes from that row alone.
    TheMailbox().Reset();
    ::remove(Path("Data/error.log").c_str());
    // An array of the wrong shape gives 0 with no mail deleted or moved, and exactly one generic
    // error text is logged.
    EXPECT_EQ(PollOnce(row.make()), 0);
    EXPECT_TRUE(NothingDeletedOrMoved());
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"Unknown error from Exchange Online"});
  }
}

// The mail is converted from the first kInboundSize elements, and the 5000-element array still
// lets it be deleted by its identifier.
TEST_F(BadInputTest, ThousandsOfElementsConvertAndTheExtraOnesAreIgnored) {
  std::vector<std::string> e = Mail();
  e.resize(5000, "ignored");
  EXPECT_EQ(PollOnce(inprocess::MakeArray(e)), 1);
  EXPECT_EQ(record_.Subject, "Subject");
  EXPECT_EQ(TheMailbox().deleted, std::vector<std::u16string>{u"M1"});
}

TEST_F(BadInputTest, AHundredMegabyteSubject) {
  WriteSettings("TraceLog=off\r\n");
  std::vector<std::string> e = Mail();
  // 100 << 20 is 104,857,600 bytes; the last byte is set to 'y' so that a subject cut short
  // anywhere would fail the back() check.
  e[Index(Inbound::kSubject)].assign(100 << 20, 'x');
  e[Index(Inbound::kSubject)].back() = 'y';
  EXPECT_EQ(PollOnce(inprocess::MakeArray(e)), 1);
  EXPECT_EQ(record_.Subject.size(), size_t{100} << 20);
  EXPECT_EQ(record_.Subject.back(), 'y');
}

// With a million commas and one name, the first recipient gets "Bob" and every other recipient
// gets an empty name.
TEST_F(BadInputTest, AMillionCommasInTheAddresses) {
  WriteSettings("TraceLog=off\r\n");
  std::vector<std::string> e = Mail();
  e[Index(Inbound::kRecipientAddresses)].assign(1000000, ',');
  EXPECT_EQ(PollOnce(inprocess::MakeArray(e)), 1);
  // A comma at the very front separates nothing, so n commas give n pieces.
  EXPECT_EQ(record_.RecipientCount, 1000000);
  EXPECT_EQ(record_.Recipients.front()->Put.Text9, "Bob");
  EXPECT_EQ(record_.Recipients.back()->Put.Text9, "");
}

// Every path below must be refused: files the driver owns, a symlink to its settings, the store
// directory, another directory, a FIFO, a path running through "..", and a relative path.
TEST_F(BadInputTest, AttachmentListsNamingTheDriversOwnFilesTakeNothingIn) {
  WriteFile("in/real.pdf", "%PDF-1.4");
  // A symlink named like a PDF that points at the driver's own settings file.
  ASSERT_EQ(::symlink(Path("Data/DRIVER.INI").c_str(), Path("in/link.pdf").c_str()), 0);
  // A FIFO named like a PDF; by POSIX, opening one to read waits for a writer.
  ASSERT_EQ(::mkfifo(Path("in/fifo.pdf").c_str(), 0644), 0);
  ::mkdir(Path("in/dir.pdf").c_str(), 0755);
  WriteFile("Data/store/old.txt", "stored earlier");
  WriteFile("Data/error.log", "");
  // A first start-up makes the trace log exist.
  { auto warm = MakeDriver(); }
  const std::vector<std::string> own = {"Data/DRIVER.INI", "Data/$28eo32.log", "Data/store/old.txt",
                                        "Data/error.log", "in/link.pdf"};
  std::map<std::string, std::string> before;
  // The contents are read before any poll so that after the polls the settings file can be
  // compared with what it held.
  for (const std::string& f : own) before[f] = ReadFile(f);

  std::vector<std::string> paths;
  for (const std::string& f : own) paths.push_back(Path(f));
  for (const std::string& p : {Path("Data/store"), Path("in/dir.pdf"), Path("in/fifo.pdf"),
                               Path("in/../in/real.pdf"), std::string("in/real.pdf")}) {
    paths.push_back(p);
  }
  // Each in a mail of its own: the first file a mail loses sends it to
  // badmail, and the rest of its list is not looked at.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::vector<std::string> e = Mail();
    // The real file comes first, so it is taken in before the refused path is reached; the mail
    // must still come out as 0 with no file counted.
    e[Index(Inbound::kAttachmentPaths)] = Path("in/real.pdf") + "," + path;
    EXPECT_EQ(PollOnce(inprocess::MakeArray(e)), 0);
    EXPECT_EQ(record_.FileCount, 0);
    EXPECT_TRUE(TheMailbox().deleted.empty());
    // The file taken in before the refusal went back out of the store;
    // the mail, in badmail, still has it.
    WriteFile("in/real.pdf", "%PDF-1.4");
  }
  EXPECT_EQ(record_.FileCount, 0);
  // Every file the driver owns is still there, the settings and the stored file unchanged, and the
  // FIFO and the directory are left in place.
  for (const std::string& f : own) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_EQ(ReadFile("Data/DRIVER.INI"), before["Data/DRIVER.INI"]);
  EXPECT_EQ(ReadFile("Data/store/old.txt"), "stored earlier");
  EXPECT_TRUE(Exists("in/fifo.pdf"));
  EXPECT_TRUE(Exists("in/dir.pdf"));
  // Nothing new in the store but the file that was there.
  std::vector<std::string> stored;
  // Only old.txt is in the store, so none of the real.pdf copies taken in before a refusal was
  // kept.
  platform::ListDirectory(Path("Data/store"), &stored);
  EXPECT_EQ(stored, std::vector<std::string>{"old.txt"});
}

// An empty body gives no file and leaves the source, while a body that is only a NUL gives no file
// yet removes the source.
TEST_F(BadInputTest, BodiesThatAreBinaryEmptyOrOnlyANul) {
  struct Row {
    const char* label;
    std::string body;
    bool taken_in;
    bool source_kept;
  };
  std::string binary;
  // The bytes come from a fixed formula, so every run sees the same binary body.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919 + 13) % 256);
  // With 'A' and then a NUL at the front, the stored text is "A" alone.
  binary[0] = 'A';  // text before the first NUL survives
  binary[1] = '\0';
  const Row rows[] = {
      {"binary", binary, true, false},
      {"empty", "", false, true},
      {"only a NUL", std::string(1, '\0'), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A record of its own for each row, so FileCount and Files start empty every time.
    CMessage record;
    WriteFile("in/body.html", row.body);
    std::vector<std::string> e = Mail();
    e[Index(Inbound::kBodyPath)] = Path("in/body.html");
    TheMailbox().queue.push_back(inprocess::MakeArray(e));
    {
      // The driver lives only inside this block and is destroyed before the file checks below.
      auto driver = MakeDriver(&service_, &record);
      EXPECT_EQ(GetNextMessage(driver->get()), 1);
    }
    EXPECT_EQ(record.FileCount, row.taken_in ? 1 : 0);
    EXPECT_EQ(Exists("in/body.html"), row.source_kept);
    if (row.taken_in) {
      std::string path;
      // Only the first out-parameter is wanted: the path of the stored body file.
      record.Files.front()->GetItem(&path, nullptr, nullptr, nullptr, nullptr, nullptr);
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "A");
    }
  }
}

TEST_F(BadInputTest, SettingsFilesWithJunkStillStartTheDriver) {
  std::string junk;
  // 2000 bytes from a fixed formula, placed both before and after the section so that junk
  // surrounds the settings.
  for (int i = 0; i < 2000; ++i) junk += static_cast<char>((i * 31 + 7) % 256);
  // The coversheet value is 100,000 'k's and then " tail"; the record gets only its first 999
  // characters.
  const std::string long_line(100000, 'k');
  struct Row {
    const char* label;
    std::string text;
    std::string want_coversheet;
  };
  const Row rows[] = {
      {"binary junk around the section",
       junk + "\r\n[ExchangeOnline]\r\ncoversheet=Cover\r\n" + junk, "Cover"},
      {"a very long line",
       "[ExchangeOnline]\r\n" + long_line + "\r\ncoversheet=" + long_line + " tail\r\n",
       long_line.substr(0, 999)},
      {"duplicate sections and keys: the first wins",
       "[exchangeonline]\r\ncoversheet=First\r\ncoversheet=Second\r\n[ExchangeOnline]\r\n"
       "coversheet=Third\r\n",
       "First"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The driver is reloaded and the mailbox reset for each row, so no settings cached from an
    // earlier row carry over.
    LoadDriver();
    TheMailbox().Reset();
    WriteFile("Data/DRIVER.INI", row.text);
    CMessage record;
    std::vector<std::string> e = Mail();
    // "default" makes the record take the cover sheet from the settings file under test.
    e[Index(Inbound::kCoverSheet)] = "default";
    TheMailbox().queue.push_back(inprocess::MakeArray(e));
    auto driver = MakeDriver(&service_, &record);
    // The driver still reports itself initialised, whatever junk the settings file holds.
    EXPECT_EQ(IsInitialised(driver->get()), 1);
    EXPECT_EQ(GetNextMessage(driver->get()), 1);
    EXPECT_EQ(record.CoverSheet, row.want_coversheet);
  }
}

}  // namespace
