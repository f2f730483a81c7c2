// A received mail as the fax message record it becomes: sender, recipients,
// files, options and the settings that shape them, seen through polls of the
// driver with the scripted connector.
#include <climits>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/msgbox.h"
#include "tests/integration/harness.h"

namespace {

using connector::Inbound;
using connector::Index;
using nlohmann::json;
using testing_support::DriverTest;
using testing_support::MailArray;

// The moment that local calendar fields name, as the system decides it.
int32_t Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so Local(2026, 12, 24, ...) stores 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and may normalise them, turning 31 February into early
  // March; its result is narrowed to 32 bits.
  return static_cast<int32_t>(std::mktime(&tm));
}

using Item = testing_support::FileItemValues;

// Whether `want` occurs in `lines` as consecutive lines.
bool HasRun(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // std::search finds the first place where all of `want` occurs in order with nothing between.
  return std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  // Each line goes on its own indented, quoted line, so failure messages show leading and trailing
  // blanks.
  for (const std::string& l : lines) s += "\n  \"" + l + "\"";
  return s;
}

class ConvertTest : public DriverTest {
 protected:
  void TearDown() override {
    platform::SetMessageBoxHandler({});
    DriverTest::TearDown();
  }

  // Polls once through a new driver object for `record`. The connector
  // starts with the first driver object after a load and then hands over the
  // script's mails one per poll.
  int Poll(CMessage& record, int* rich_text_mode = nullptr) {
    auto driver = MakeDriver(&service_, &record);
    // RichTextMode is preset to -7 so a test can tell whether the poll set it.
    driver->get()->RichTextMode = -7;
    // The trace length is noted just before the poll, so NewTraceLines gives only the lines this
    // poll wrote.
    trace_mark_ = TraceLines().size();
    const int result = GetNextMessage(driver->get());
    if (rich_text_mode) *rich_text_mode = driver->get()->RichTextMode;
    return result;
  }
  std::vector<std::string> NewTraceLines() const {
    const std::vector<std::string> all = TraceLines();
    // std::min keeps begin within the vector if the trace has since become shorter than the mark.
    return std::vector<std::string>(all.begin() + std::min(trace_mark_, all.size()), all.end());
  }

 private:
  size_t trace_mark_ = 0;
};

TEST_F(ConvertTest, WholeMailBecomesTheRecordAndIsDeleted) {
  // The mail asks for "Other Cover", but alwaysDefCov=1 makes the settings' cover sheet win;
  // alwaysDefLet is not set, so the mail's letterhead is kept.
  WriteSettings("alwaysDefCov=1\r\ncoversheet=Cover One\r\nletterhead=(none)\r\n");
  // RTF_Used=1 in the service's settings leads to RichTextMode 2, checked at the end.
  WriteServiceSettings("[General]\r\nRTF_Used=1\r\n");
  const std::string html = "<p>Dear Sir,</p>\r\n<p>Invoice &amp; terms&nbsp;</p>\r\n";
  WriteFile("in/body.html", html);
  WriteFile("in/a.pdf", "%PDF-1.4 a");
  // The length is given explicitly because the literal holds NUL bytes, which the char*
  // constructor would stop at.
  const std::string tif("II*\0\x08\0\0\0\xff", 9);  // bytes, NULs included
  WriteFile("in/b.tif", tif);
  const std::string from = "jane.doe@example.com";
  WriteScript(
      {{"receive",
        {MailArray({{Inbound::kFromLine, from},
                    {Inbound::kSubject, "Invoice 42"},
                    {Inbound::kRecipientNames, "\"Bob Smith\" (Acme Ltd),Carol/Sales, dave@x.org"},
                    {Inbound::kRecipientAddresses, "bob@acme.com,carol@corp.com,dave@x.org"},
                    {Inbound::kAttachmentPaths, Path("in/a.pdf") + "," + Path("in/b.tif")},
                    {Inbound::kAttachmentNames, "not read"},
                    {Inbound::kBodyPath, Path("in/body.html")},
                    {Inbound::kUnread7, "not read"},
                    {Inbound::kPriority, "urgent"},
                    {Inbound::kSendTime, "2026-12-24 08:00"},
                    {Inbound::kLetterhead, "Head Office"},
                    {Inbound::kCoverSheet, "Other Cover"},
                    {Inbound::kExtraText, "extra text"},
                    {Inbound::kUnread13, "not read"},
                    {Inbound::kMessageId, "msg-1"},
                    {Inbound::kSenderName, "Jane Q Doe"}})}}});

  int rich_text_mode = 0;
  ASSERT_EQ(Poll(record_, &rich_text_mode), 1);

  // The from line splits at its '@': the part before goes to Text1 and Text9, the part after to
  // Text5, and the whole line to Text3 and Text7; the sender name splits at its first space into
  // "Jane" and "Q Doe".
  const CCorrespondent& s = record_.Sender;
  ASSERT_TRUE(s.HasPut);
  EXPECT_EQ(s.Put.Text1, "jane.doe");
  EXPECT_EQ(s.Put.Via, MVIA_MAIL_SENDER);
  EXPECT_EQ(s.Put.Text3, from);
  EXPECT_EQ(s.Put.Text4, "");
  EXPECT_EQ(s.Put.Text5, "example.com");
  EXPECT_EQ(s.Put.Text6, "");
  EXPECT_EQ(s.Put.Text7, from);
  EXPECT_EQ(s.Put.Text8, "");
  EXPECT_EQ(s.Put.Text9, "jane.doe");
  EXPECT_EQ(s.Put.Copy, COPY_ORIGINATOR);
  EXPECT_EQ(s.Put.Text11 + s.Put.Text12 + s.Put.Text13, "");
  EXPECT_EQ(s.Put.AddressType, ADDRESS_NAME);
  EXPECT_EQ(s.FromLine, from);
  EXPECT_EQ(s.SenderNameFirst, "Jane");
  EXPECT_EQ(s.SenderNameLast, "Q Doe");

  struct Want {
    std::string name, organisation, local_part;
  };
  const std::vector<Want> want_recipients = {
      {"\"Bob Smith\" ", "Acme Ltd", "bob"},
      {"Carol", "Sales", "carol"},
      {"", "", "dave"},  // the display name was the address itself
  };
  ASSERT_EQ(record_.RecipientCount, 3);
  ASSERT_EQ(record_.Recipients.size(), 3u);
  auto r = record_.Recipients.begin();
  for (const Want& w : want_recipients) {
    SCOPED_TRACE("recipient " + w.local_part);
    const CCorrespondent& c = **r++;
    EXPECT_EQ(c.Put.Text1, w.name);
    EXPECT_EQ(c.Put.Text9, w.name);
    EXPECT_EQ(c.Put.Text3, w.local_part);
    EXPECT_EQ(c.Organisation, w.organisation);
    EXPECT_EQ(c.Put.Via, MVIA_MAIL_RECIPIENT);
    EXPECT_EQ(c.Put.Copy, COPY_TO);
    EXPECT_EQ(c.Put.AddressType, ADDRESS_MAIL);
  }

  const std::vector<Item> items = testing_support::FileItems(record_);
  ASSERT_EQ(record_.FileCount, 3);
  ASSERT_EQ(items.size(), 3u);
  const std::string store = Path("Data/store/");
  struct WantItem {
    std::string name;
    int32_t size;
    FILETYPE type;
    std::string extension;
    std::string content;
  };
  // The body is stored as text with a .txt extension, its tags dropped and &amp; decoded, but its
  // size is the HTML source's size; the attachments keep their own extensions.
  const std::vector<WantItem> want_items = {
      {"body.html", static_cast<int32_t>(html.size()), FT_TEXT, ".txt",
       "Dear Sir,\r\nInvoice & terms"},
      {"a.pdf", 10, FT_IMAGE, ".pdf", "%PDF-1.4 a"},
      {"b.tif", 9, FT_IMAGE, ".tif", tif},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(want_items[i].name);
    const Item& got = items[i];
    EXPECT_EQ(got.name, want_items[i].name);
    // Each stored file must lie under Data/store/.
    EXPECT_EQ(got.path.compare(0, store.size(), store), 0) << "got " << got.path;
    EXPECT_EQ(got.path.substr(got.path.size() - want_items[i].extension.size()),
              want_items[i].extension);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.size, want_items[i].size);
    EXPECT_EQ(got.type, want_items[i].type);
    EXPECT_EQ(got.flag, 0);
    // Removing dir_ and the separator gives the path relative to the test directory that ReadFile
    // expects.
    EXPECT_EQ(ReadFile(got.path.substr(dir_.size() + 1)), want_items[i].content);
  }
  // Each source file is removed once it has been taken into the store.
  EXPECT_FALSE(Exists("in/body.html"));
  EXPECT_FALSE(Exists("in/a.pdf"));
  EXPECT_FALSE(Exists("in/b.tif"));

  EXPECT_EQ(record_.Subject, "Invoice 42");
  // "urgent" gives priority 2, and the send time is read as local time.
  EXPECT_EQ(record_.Priority, 2);
  EXPECT_EQ(record_.SendTime, Local(2026, 12, 24, 8, 0, 0));
  EXPECT_EQ(record_.OffPeak, 0);
  EXPECT_EQ(record_.Letterhead, "Head Office");
  // The settings' "Cover One" is cut at its first blank.
  EXPECT_EQ(record_.CoverSheet, "Cover");  // cached up to its first blank
  EXPECT_EQ(record_.ExtraText, "extra text");
  EXPECT_EQ(rich_text_mode, 2);

  const auto lines = NewTraceLines();
  // The trace shows the whole name list, then the first entry, then the name and organisation it
  // split into.
  EXPECT_TRUE(HasRun(
      lines,
      {"Recipient Name list is like so", "\"Bob Smith\" (Acme Ltd),Carol/Sales, dave@x.org",
       "next recipient Name index is NOT -1", "Current Recipient Name:", "\"Bob Smith\" (Acme Ltd)",
       "Getting name and organisation", "Got name and organisation", "\"Bob Smith\" ", "Acme Ltd"}))
      << Join(lines);
  // The last entry is found by the search for the next comma returning -1.
  EXPECT_TRUE(HasRun(lines, {"next recipient index is -1", "Current Recipient:", "dave@x.org"}));
  EXPECT_TRUE(
      HasRun(lines, {"Attachment list is like so", Path("in/a.pdf") + "," + Path("in/b.tif"),
                     "next attachment index is NOT -1", "Current attachment:", Path("in/a.pdf")}));
  EXPECT_TRUE(HasRun(lines, {"body file path is", Path("in/body.html")}));
  // The name is traced as it came, before it is found to be the address.
  EXPECT_TRUE(
      HasRun(lines, {"Parsing recipients", "ParseToLine", "dave@x.org", "", "dave", "dave@x.org"}));
  // Deletion is traced with the message identifier from element 15.
  EXPECT_TRUE(HasRun(lines, {"Deleting received message with ID:", "msg-1"}));
  // A mail this complete leaves no error lines.
  EXPECT_EQ(ErrorLines(), std::vector<std::string>());
}

TEST_F(ConvertTest, RecipientsPairNamesWithAddresses) {
  struct Want {
    std::string name, organisation, local_part;
  };
  struct Row {
    const char* names;
    const char* addresses;
    std::vector<Want> want;
  };
  const std::vector<Row> rows = {
      {"Jane/Sales, John Smith (Acme Ltd)",
       "jane@x.com, john@y.org",
       {{"Jane", "Sales", "jane"}, {"John Smith ", "Acme Ltd", " john"}}},
      {"\"Bob Smith\" (Acme Ltd),\"Carol\" [Corp]",
       "bob@acme.com,carol@corp.com",
       {{"\"Bob Smith\" ", "Acme Ltd", "bob"}, {"\"Carol\" ", "Corp", "carol"}}},
      // No usable closing bracket: the name before it, no organisation, and
      // nothing taken over from the entry before.
      {"Jane (Acme),Bob (Widgets", "j@x,b@y", {{"Jane ", "Acme", "j"}, {"Bob ", "", "b"}}},
      {"a) b (c)", "a@x", {{"a) b ", "", "a"}}},
      // Fewer names than addresses: the rest get none.
      {"Jane", "j@x,b@y,c@z", {{"Jane", "", "j"}, {"", "", "b"}, {"", "", "c"}}},
      {"A,,B", "a@x,b@y,c@z", {{"A", "", "a"}, {"", "", "b"}, {"B", "", "c"}}},
      {"A,B,C", "a@x", {{"A", "", "a"}}},
      {"", "", {{"", "", ""}}},
      // A name or organisation that is the address says nothing; the test
      // is exact.
      {"jane@x.com,JOHN@Y.ORG",
       "jane@x.com,john@y.org",
       {{"", "", "jane"}, {"JOHN@Y.ORG", "", "john"}}},
      {"Jane (jane@x.com)", "jane@x.com", {{"Jane ", "", "jane"}}},
      {"12345,Nobody", "12345@fax.local,nobody", {{"12345", "", "12345"}, {"Nobody", "", ""}}},
  };
  json mails = json::array();
  for (const Row& row : rows)
    mails.push_back(MailArray(
        {{Inbound::kRecipientNames, row.names}, {Inbound::kRecipientAddresses, row.addresses}}));
  WriteScript({{"receive", mails}});

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("names \"") + row.names + "\", addresses \"" + row.addresses + "\"");
    CMessage record;
    ASSERT_EQ(Poll(record), 1);
    EXPECT_EQ(record.RecipientCount, static_cast<int32_t>(row.want.size()));
    ASSERT_EQ(record.Recipients.size(), row.want.size());
    auto r = record.Recipients.begin();
    for (const Want& w : row.want) {
      const CCorrespondent& c = **r++;
      EXPECT_EQ(c.Put.Text1, w.name) << "got \"" << c.Put.Text1 << "\", want \"" << w.name << "\"";
      EXPECT_EQ(c.Put.Text9, w.name);
      EXPECT_EQ(c.Organisation, w.organisation)
          << "got \"" << c.Organisation << "\", want \"" << w.organisation << "\"";
      EXPECT_EQ(c.Put.Text3, w.local_part)
          << "got \"" << c.Put.Text3 << "\", want \"" << w.local_part << "\"";
    }
  }
}

TEST_F(ConvertTest, SenderFromLineAndNameText) {
  struct Row {
    const char* label;
    json from;
    // Element 16 is the sender's name text.
    json name_text;  // element 16; a discarded value leaves the array at 16 elements
    std::string want_before, want_after, want_first, want_last;
  };
  // With no '@' the whole line goes after it; with two, the split is at the last one; a name with
  // no blank sets only the first name, and a leading blank leaves the first name empty.
  const std::vector<Row> rows = {
      {"plain", "jane@example.com", "Mary Ann Smith", "jane", "example.com", "Mary", "Ann Smith"},
      {"no at sign", "no-at-sign", "Cher", "", "no-at-sign", "Cher", "preset last"},
      {"two at signs", "a@b@c.com", " Lead", "a@b", "c.com", "", "Lead"},
      {"null elements", nullptr, nullptr, "", "", "", "preset last"},
      {"16 elements", "x@y", json(json::value_t::discarded), "x", "y", "preset first",
       "preset last"},
  };
  json mails = json::array();
  for (const Row& row : rows) {
    json mail = MailArray({{Inbound::kFromLine, row.from}});
    // A discarded value marks the row whose mail has element 16 removed outright.
    if (row.name_text.is_discarded()) {
      mail.erase(Index(Inbound::kSenderName));
    } else {
      mail[Index(Inbound::kSenderName)] = row.name_text;
    }
    mails.push_back(mail);
  }
  WriteScript({{"receive", mails}});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CMessage record;
    record.Sender.SenderNameFirst = "preset first";
    record.Sender.SenderNameLast = "preset last";
    ASSERT_EQ(Poll(record), 1);
    // A null from line is expected to come out as an empty string.
    const std::string from = row.from.is_string() ? row.from.get<std::string>() : "";
    const CCorrespondent& s = record.Sender;
    EXPECT_EQ(s.Put.Text1, row.want_before);
    EXPECT_EQ(s.Put.Text9, row.want_before);
    EXPECT_EQ(s.Put.Text5, row.want_after);
    EXPECT_EQ(s.Put.Text3, from);
    EXPECT_EQ(s.Put.Text7, from);
    EXPECT_EQ(s.FromLine, from);
    EXPECT_EQ(s.SenderNameFirst, row.want_first)
        << "got \"" << s.SenderNameFirst << "\", want \"" << row.want_first << "\"";
    EXPECT_EQ(s.SenderNameLast, row.want_last)
        << "got \"" << s.SenderNameLast << "\", want \"" << row.want_last << "\"";
  }
}

TEST_F(ConvertTest, PriorityAndSendTime) {
  const int32_t preset = 123;
  const int32_t now = static_cast<int32_t>(now_);
  struct Row {
    const char* priority;
    const char* send_time;
    int want_priority;
    int32_t want_send_time;
    int want_off_peak;
  };
  // Only "urgent" and "background" in any case count; anything else, even with an extra blank or
  // '!', gives 1. A send time before now, invalid, time-only or past 2038 gives now.
  const std::vector<Row> rows = {
      {"Urgent", "2026-12-24 08:00", 2, Local(2026, 12, 24, 8, 0, 0), 0},
      {"uRgEnT", "2014-02-19 10:30:00", 2, Local(2014, 2, 19, 10, 30, 0), 0},
      {"BACKGROUND", "OFF PEAK", 0, now, 1},
      {"background", "off peak", 0, now, 1},
      {"Normal", "9:05:07 14-2-3", 1, Local(2014, 2, 3, 9, 5, 7), 0},
      {"", "", 1, preset, 0},  // an empty send time leaves the record's
      {" Urgent", "2014-02-31 10:00:00", 1, Local(2014, 3, 3, 10, 0, 0), 0},
      {"Urgent!", "10:30:00", 1, now, 0},
      {"Background ", "1999-12-31 23:59:59", 1, now, 0},
      {"low", "offpeak", 1, now, 0},
      // Valid, but past what a 32-bit time holds.
      {"high", "2045-06-01 12:00:00", 1, now, 0},
  };
  json mails = json::array();
  for (const Row& row : rows)
    mails.push_back(
        MailArray({{Inbound::kPriority, row.priority}, {Inbound::kSendTime, row.send_time}}));
  WriteScript({{"receive", mails}});

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("priority \"") + row.priority + "\", send time \"" + row.send_time +
                 "\"");
    CMessage record;
    record.SendTime = preset;
    record.Priority = 9;
    ASSERT_EQ(Poll(record), 1);
    EXPECT_EQ(record.Priority, row.want_priority)
        << "got " << record.Priority << ", want " << row.want_priority;
    EXPECT_EQ(record.SendTime, row.want_send_time)
        << "got " << record.SendTime << ", want " << row.want_send_time;
    EXPECT_EQ(record.OffPeak, row.want_off_peak);
  }
}

TEST_F(ConvertTest, SendTimePast2038IsTheLast32BitSecond) {
  // The clock runs on past 2038; the record's 32-bit SendTime cannot, so a
  // time it cannot hold, the current one included, is its last second.
  now_ = int64_t{INT32_MAX} + 86400 * 365;
  const char* texts[] = {"off peak", "2045-06-01 12:00:00", "not a time"};
  json mails = json::array();
  for (const char* text : texts) mails.push_back(MailArray({{Inbound::kSendTime, text}}));
  WriteScript({{"receive", mails}});
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    CMessage record;
    ASSERT_EQ(Poll(record), 1);
    EXPECT_EQ(record.SendTime, INT32_MAX) << "got " << record.SendTime;
  }
}

// "default" in any case picks the cached setting, cut at its first blank; "(none)" in any case
// gives an empty letterhead or "<None>"; alwaysDef only takes effect when its value is 1.
TEST_F(ConvertTest, LetterheadAndCoverSheetFollowTheCachedSettings) {
  const std::vector<std::string> texts = {
      "Using default letterhead", "User specified no letterhead", "Using user specified letterhead",
      "Using default coversheet", "User specified no coversheet", "Using specified coversheet"};
  struct Row {
    const char* settings;
    const char* letterhead;
    const char* cover_sheet;
    std::string want_letterhead, want_cover_sheet;
    std::vector<std::string> want_trace;
  };
  const std::vector<Row> rows = {
      {"", "", "", "", "<None>", {"User specified no letterhead", "User specified no coversheet"}},
      {"letterhead=(none)\r\ncoversheet=Cover One\r\n",
       "default",
       "DEFAULT",
       "",
       "Cover",
       {"Using default letterhead", "Using default coversheet"}},
      {"letterhead=Blue Head\r\ncoversheet=(NONE)\r\n",
       "Default",
       "default",
       "Blue",
       "<None>",
       {"Using default letterhead", "Using default coversheet"}},
      {"alwaysDefLet=1\r\nalwaysDefCov=1\r\nletterhead=Blue Head\r\ncoversheet=Cover One\r\n",
       "Mine",
       "",
       "Blue",
       "Cover",
       {}},
      {"alwaysDefLet=1\r\nalwaysDefCov=1\r\nletterhead=(None)\r\ncoversheet=(none)\r\n",
       "Mine",
       "Yours",
       "",
       "<None>",
       {}},
      {"alwaysDefLet=true\r\nalwaysDefCov=11\r\nletterhead=Blue\r\ncoversheet=Cover\r\n",
       "Mine",
       "Your Cover",
       "Mine",
       "Your Cover",
       {"Using user specified letterhead", "Using specified coversheet"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("settings \"") + row.settings + "\", letterhead \"" + row.letterhead +
                 "\", cover sheet \"" + row.cover_sheet + "\"");
    // Reloading for each row lets that row's settings be cached afresh, not kept from the row
    // before.
    LoadDriver();  // the settings are cached at the start-up
    WriteSettings(row.settings);
    WriteScript({{"receive",
                  {MailArray({{Inbound::kLetterhead, row.letterhead},
                              {Inbound::kCoverSheet, row.cover_sheet}})}}});
    CMessage record;
    record.Letterhead = "preset";
    record.CoverSheet = "preset";
    ASSERT_EQ(Poll(record), 1);
    EXPECT_EQ(record.Letterhead, row.want_letterhead)
        << "got \"" << record.Letterhead << "\", want \"" << row.want_letterhead << "\"";
    EXPECT_EQ(record.CoverSheet, row.want_cover_sheet)
        << "got \"" << record.CoverSheet << "\", want \"" << row.want_cover_sheet << "\"";
    std::vector<std::string> got_trace;
    // Only the six decision texts are kept, so other trace lines do not affect the comparison.
    for (const std::string& line : NewTraceLines()) {
      if (std::find(texts.begin(), texts.end(), line) != texts.end()) got_trace.push_back(line);
    }
    EXPECT_EQ(got_trace, row.want_trace)
        << "got" << Join(got_trace) << "\nwant" << Join(row.want_trace);
  }
}

// The service's settings are read for each mail: VerifFileSubmitted=1 shows one box, and RTF_Used
// of 1 or 2 gives RichTextMode 2 while 0 or a missing key gives 0.
TEST_F(ConvertTest, ServiceSettingsDecideMessageBoxAndRichTextMode) {
  struct Call {
    std::string text, caption;
    bool body_still_there;
  };
  std::vector<Call> calls;
  platform::SetMessageBoxHandler([&](const std::string& text, const std::string& caption) {
    // Whether the body file still exists is recorded at the moment the box is shown.
    calls.push_back({text, caption, Exists("in/body.html")});
  });
  struct Row {
    // The body file is written again before each poll because taking it in removes it.
    const char* settings;  // the service's Driver.ini, read afresh at each mail
    bool want_box;
    int want_rich_text_mode;
  };
  const std::vector<Row> rows = {
      {"", false, 0},
      {"[Corvane]\r\nVerifFileSubmitted=1\r\n[General]\r\nRTF_Used=1\r\n", true, 2},
      {"[Corvane]\r\nVerifFileSubmitted=2\r\n[General]\r\nRTF_Used=0\r\n", false, 0},
      {"[General]\r\nRTF_Used=2\r\n", false, 2},
  };
  json mails = json::array();
  for (size_t i = 0; i < rows.size(); ++i)
    mails.push_back(MailArray({{Inbound::kBodyPath, Path("in/body.html")}}));
  WriteScript({{"receive", mails}});

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("service settings \"") + row.settings + "\"");
    WriteServiceSettings(row.settings);
    WriteFile("in/body.html", "<p>text</p>");
    calls.clear();
    CMessage record;
    int rich_text_mode = -1;
    ASSERT_EQ(Poll(record, &rich_text_mode), 1);
    EXPECT_EQ(rich_text_mode, row.want_rich_text_mode)
        << "got " << rich_text_mode << ", want " << row.want_rich_text_mode;
    EXPECT_EQ(record.FileCount, 1);
    if (!row.want_box) {
      EXPECT_TRUE(calls.empty()) << "got " << calls.size() << " message boxes, want none";
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    // The box shows the body's path with "Corvane" as its caption.
    EXPECT_EQ(calls[0].text, Path("in/body.html"));
    EXPECT_EQ(calls[0].caption, "Corvane");
    EXPECT_TRUE(calls[0].body_still_there);  // shown before the body is taken in
  }
}

TEST_F(ConvertTest, TenThousandRecipients) {
  // With TraceLog=off the trace log is never created, as the last check confirms.
  WriteSettings("TraceLog=off\r\n");
  const int count = 10000;
  std::string names, addresses;
  for (int i = 0; i < count; ++i) {
    if (i) {
      names += ',';
      addresses += ',';
    }
    names += "Name " + std::to_string(i) + " (Org " + std::to_string(i) + ")";
    addresses += "r" + std::to_string(i) + "@example.com";
  }
  WriteScript({{"receive",
                {MailArray({{Inbound::kRecipientNames, names},
                            {Inbound::kRecipientAddresses, addresses}})}}});
  ASSERT_EQ(Poll(record_), 1);
  ASSERT_EQ(record_.RecipientCount, count);
  ASSERT_EQ(record_.Recipients.size(), static_cast<size_t>(count));
  const CCorrespondent& last = *record_.Recipients.back();
  // The last entry keeps its blank before the '(' and its organisation from inside the brackets.
  EXPECT_EQ(last.Put.Text1, "Name 9999 ");
  EXPECT_EQ(last.Organisation, "Org 9999");
  EXPECT_EQ(last.Put.Text3, "r9999");
  EXPECT_FALSE(Exists("Data/$28eo32.log"));
}

}  // namespace
