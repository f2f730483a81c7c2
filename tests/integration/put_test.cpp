// Delivering a record as mail: the outbound array as the connector receives
// it, the cleaning kept in the record, and which files survive.
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/files.h"
#include "platform/oleauto.h"
#include "tests/integration/harness.h"

namespace {

using connector::Index;
using connector::Outbound;
using nlohmann::json;
using testing_support::DriverTest;

class PutTest : public DriverTest {
 protected:
  void AddRecipient(const std::string& name, const std::string& domain) {
    auto* r = new CCorrespondent();
    r->Name = name;
    r->MailDomain = domain;
    record_.AddRecipient(r);
  }
  // A file of the message at Path(relative) holding content.
  void AddFile(const std::string& relative, const std::string& content, const std::string& name,
               bool body) {
    AddFileToRecord(record_, relative, content, name, body);
  }
  // The array of the last SendMessage call.
  json SentArray() {
    const std::vector<json> journal = Journal();
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      if ((*it)["method"] == "SendMessage") return *it;
    }
    return json();
  }
  int Put(json script = json::object()) {
    WriteScript(std::move(script));
    auto driver = MakeDriver();
    return PutMessage(driver->get());
  }
};

TEST_F(PutTest, BuildsTheOutboundArrayElementByElement) {
  record_.Subject = "Invoice <42> & more";
  AddRecipient("Jane Doe <jane", "example.com>");
  AddRecipient("a<b<c", "d.org>>>");
  AddFile("in/body.txt", "line one\r\nline <two> & x\nline three", "body.txt", true);
  AddFile("in/a.pdf", "%PDF", "a.pdf", false);
  AddFile("in/b.tif", "II*", "b.tif", false);

  EXPECT_EQ(Put(), 1);

  const json sent = SentArray();
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["lbound"], 0);
  const json& a = sent["array"];
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a[Index(Outbound::kSubject)], "Invoice <42> & more");
  EXPECT_EQ(a[Index(Outbound::kRecipients)], "jane@example.com,b<c@d.org");
  EXPECT_EQ(a[Index(Outbound::kAttachmentPaths)], Path("in/a.pdf") + "," + Path("in/b.tif"));
  EXPECT_EQ(a[Index(Outbound::kAttachmentNames)], "a.pdf,b.tif");
  // Passed as text, unescaped, each line closed by "<br>".
  EXPECT_EQ(a[Index(Outbound::kBody)], "line one<br>line <two> & x<br>line three<br>");
  // The positions the contract leaves out are empty, never null.
  const std::set<int> named = {Index(Outbound::kSubject), Index(Outbound::kRecipients),
                               Index(Outbound::kAttachmentPaths), Index(Outbound::kAttachmentNames),
                               Index(Outbound::kBody)};
  for (int i = 0; i < connector::kOutboundSize; ++i) {
    if (!named.count(i)) {
      EXPECT_EQ(a[i], "") << i;
    }
  }

  // The record keeps the cleaned values.
  auto it = record_.Recipients.begin();
  EXPECT_EQ((*it)->Name, "jane");
  EXPECT_EQ((*it)->MailDomain, "example.com");
  ++it;
  EXPECT_EQ((*it)->Name, "b<c");
  EXPECT_EQ((*it)->MailDomain, "d.org");

  // Sent: every file is gone, the list still names them.
  EXPECT_FALSE(Exists("in/body.txt"));
  EXPECT_FALSE(Exists("in/a.pdf"));
  EXPECT_FALSE(Exists("in/b.tif"));
  EXPECT_EQ(record_.FileCount, 3);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(PutTest, RecipientTraceLinesShowBeforeAndAfterCleaning) {
  AddRecipient("Jane <jane", "example.com>");
  Put();
  const auto lines = TraceLines();
  const std::vector<std::string> want = {"PutTheMessage", "Recipient is: ",        "Jane <jane",
                                         "example.com>",  "Name, post truncation", "jane"};
  auto start = std::find(lines.begin(), lines.end(), "PutTheMessage");
  ASSERT_NE(start, lines.end());
  ASSERT_GE(lines.end() - start, static_cast<long>(want.size()));
  EXPECT_EQ(std::vector<std::string>(start, start + want.size()), want);
}

TEST_F(PutTest, EdgeShapesOfTheArray) {
  struct Row {
    const char* label;
    std::vector<std::pair<std::string, std::string>> recipients;
    std::vector<std::string> files;  // first is the body
    std::string body;
    std::string want3, want4, want5, want6;
  };
  const std::vector<Row> rows = {
      {"empty name and domain", {{"", ""}}, {}, "", "@", "", "", ""},
      {"no recipients, no files", {}, {}, "", "", "", "", ""},
      {"one file: the body only", {{"x", "y"}}, {"body"}, "hello", "x@y", "", "", "hello<br>"},
      {"empty body", {{"x", "y"}}, {"body"}, "", "x@y", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();  // a fresh process-wide state for each row
    CMessage record;
    for (const auto& r : row.recipients) {
      auto* c = new CCorrespondent();
      c->Name = r.first;
      c->MailDomain = r.second;
      record.AddRecipient(c);
    }
    for (const std::string& f : row.files) {
      WriteFile("in/" + f, row.body);
      auto* item = new CFileItem();
      item->PutItem(Path("in/" + f), f, "", 1, FT_TEXT, 0);
      record.AddFile(item);
    }
    WriteScript(json::object());
    ::remove(JournalPath().c_str());
    {
      auto driver = MakeDriver(&service_, &record);
      EXPECT_EQ(PutMessage(driver->get()), 1);
    }
    const json a = SentArray()["array"];
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[Index(Outbound::kRecipients)], row.want3)
        << "got " << a[Index(Outbound::kRecipients)] << ", want " << row.want3;
    EXPECT_EQ(a[Index(Outbound::kAttachmentPaths)], row.want4);
    EXPECT_EQ(a[Index(Outbound::kAttachmentNames)], row.want5);
    EXPECT_EQ(a[Index(Outbound::kBody)], row.want6);
  }
}

TEST_F(PutTest, FilesStayWhenTheMailWasNotSent) {
  struct Row {
    const char* label;
    json script;
    bool reported;
  };
  const std::vector<Row> rows = {
      {"result 12", {{"send", {12}}}, true},
      {"result 10 (no error, still not sent)", {{"send", {10}}}, false},
      {"result 14", {{"send", {14}}}, false},
      {"call failed with result still 0", {{"send_hresult", "0x80004005"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    ::remove(Path("Data/error.log").c_str());
    CMessage record;
    WriteFile("in/body.txt", "text");
    WriteFile("in/a.pdf", "%PDF");
    for (const char* f : {"in/body.txt", "in/a.pdf"}) {
      auto* item = new CFileItem();
      item->PutItem(Path(f), f, "", 4, FT_TEXT, 0);
      record.AddFile(item);
    }
    WriteScript(row.script);
    {
      auto driver = MakeDriver(&service_, &record);
      EXPECT_EQ(PutMessage(driver->get()), 0);
    }
    EXPECT_TRUE(Exists("in/body.txt"));
    EXPECT_TRUE(Exists("in/a.pdf"));
    EXPECT_EQ(!ErrorLines().empty(), row.reported);
  }
}

TEST_F(PutTest, SendFailingAtTheCallLevelIsReportedAsUnknownError) {
  AddFile("in/body.txt", "x", "body.txt", true);
  EXPECT_EQ(Put({{"send_hresult", "0x80004005"}}), 0);
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"Unknown error from Exchange Online"});
}

TEST_F(PutTest, ACleanedRecordIsCleanedAgainOnTheNextTry) {
  AddRecipient("A <b <c", "d>");
  EXPECT_EQ(Put({{"send", {12}}}), 0);
  EXPECT_EQ(record_.Recipients.front()->Name, "b <c");
  auto driver = MakeDriver();
  EXPECT_EQ(PutMessage(driver->get()), 0);
  EXPECT_EQ(record_.Recipients.front()->Name, "c");
}

TEST_F(PutTest, NoConnectorSendsAndDeletesNothing) {
  AddFile("in/body.txt", "x", "body.txt", true);
  WriteScript({{"create", "0x80040154"}});
  {
    auto driver = MakeDriver();
    EXPECT_EQ(PutMessage(driver->get()), 0);
  }
  EXPECT_TRUE(Exists("in/body.txt"));
  for (const json& call : Journal()) EXPECT_NE(call["method"], "SendMessage");
  const auto errors = ErrorTexts();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Unknown error from Exchange Online");
}

TEST_F(PutTest, UnreadableBodySendsAndDeletesNothingAndTellsTheErrorLog) {
  const std::string long_name = std::string(300, 'n') + "-end.txt";
  struct Row {
    const char* label;
    std::string settings;
    std::string body;  // relative to the scratch folder
    std::string want_error;
  };
  const std::vector<Row> rows = {
      {"missing, tracing on", "", "in/missing.txt",
       "Message not sent: its body file cannot be read: " + Path("in/missing.txt")},
      {"missing, tracing off", "TraceLog=off\r\n", "in/missing.txt",
       "Message not sent: its body file cannot be read: " + Path("in/missing.txt")},
      // The service's log refuses a long line: the path is cut at its front.
      {"a long name", "", "in/" + long_name, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    WriteSettings(row.settings);
    std::remove(Path("Data/error.log").c_str());
    std::remove(Path("Data/$28eo32.log").c_str());
    std::remove(JournalPath().c_str());
    record_.Files.clear();
    record_.FileCount = 0;
    auto* body = new CFileItem();
    body->PutItem(Path(row.body), "body.txt", "", 1, FT_TEXT, 0);
    record_.AddFile(body);
    AddFile("in/a.pdf", "%PDF", "a.pdf", false);
    EXPECT_EQ(Put(), 0);
    EXPECT_TRUE(Exists("in/a.pdf"));
    for (const json& call : Journal()) EXPECT_NE(call["method"], "SendMessage");
    const auto errors = ErrorTexts();
    ASSERT_EQ(errors.size(), 1u);
    if (!row.want_error.empty()) {
      EXPECT_EQ(errors[0], row.want_error);
    } else {
      EXPECT_EQ(errors[0].size(), 217u) << errors[0];
      EXPECT_EQ(errors[0].substr(errors[0].size() - 8), "-end.txt");
    }
    const auto lines = TraceLines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "can't open body file, message not sent:") !=
                  lines.end(),
              row.settings.empty());
  }
}

// The driver and this test share the platform library, so its allocation
// seam reaches the driver's building of the array.
HRESULT FailingPut(SAFEARRAY*, const int32_t*, const void*) { return E_OUTOFMEMORY; }
int g_strings_left = 0;
BSTR FailingString(const OLECHAR* text, uint32_t length) {
  if (g_strings_left-- <= 0) return nullptr;
  return platform::RealOleCalls().alloc_string(text, length);
}
SAFEARRAY* FailingCreate(VARTYPE, unsigned, const SAFEARRAYBOUND*) { return nullptr; }

TEST_F(PutTest, AnArrayThatCannotBeBuiltSendsAndDeletesNothing) {
  const struct {
    const char* label;
    void (*install)(platform::OleCallTable*);
  } kFaults[] = {
      {"every put fails", [](platform::OleCallTable* t) { t->put_element = FailingPut; }},
      {"the body's text cannot be allocated",
       [](platform::OleCallTable* t) {
         g_strings_left = 2 * Index(Outbound::kBody);
         t->alloc_string = FailingString;
       }},
      {"the array cannot be made", [](platform::OleCallTable* t) { t->create = FailingCreate; }},
  };
  AddRecipient("Jane <jane", "example.com>");
  AddFile("in/body.txt", "text", "body.txt", true);
  AddFile("in/a.pdf", "%PDF", "a.pdf", false);
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.label);
    ::remove(JournalPath().c_str());
    ::remove(Path("Data/$28eo32.log").c_str());
    WriteScript(json::object());
    auto driver = MakeDriver();
    {
      platform::ScopedOleCalls restore;
      fault.install(&platform::OleCalls());
      EXPECT_EQ(PutMessage(driver->get()), 0);
    }
    EXPECT_TRUE(Exists("in/body.txt"));
    EXPECT_TRUE(Exists("in/a.pdf"));
    for (const json& call : Journal()) EXPECT_NE(call["method"], "SendMessage");
    const auto lines = TraceLines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Message array could not be built, message not sent"),
        lines.end());
  }
}

}  // namespace
