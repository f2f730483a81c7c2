// mailgate poll and send from the outside: a real process, real files.
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/harness.h"
#include "tests/support/process.h"

namespace {

using connector::Inbound;
using connector::Index;
using connector::Outbound;
using nlohmann::json;
using testing_support::DriverTest;

using testing_support::Outcome;

class MailgateIoTest : public DriverTest {
 protected:
  // Runs mailgate in the scratch folder; stderr is kept in Path("stderr").
  Outcome Mailgate(const std::vector<std::string>& command, const std::string& stdin_text = "") {
    std::vector<std::string> args = {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR};
    args.insert(args.end(), command.begin(), command.end());
    return testing_support::RunProgram(MAILGATE, args, stdin_text, Path("stdout"), Path("stderr"));
  }
  std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(json::parse(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    return lines;
  }
  static json Mail(const std::string& subject, const std::string& id) {
    return testing_support::MailArray({{Inbound::kFromLine, "jane@example.com"},
                                       {Inbound::kSubject, subject},
                                       {Inbound::kRecipientNames, "Bob (Acme)"},
                                       {Inbound::kRecipientAddresses, "5551234@fax.example.com"},
                                       {Inbound::kPriority, "Urgent"},
                                       {Inbound::kMessageId, id},
                                       {Inbound::kSenderName, "Jane Doe"}});
  }
};

TEST_F(MailgateIoTest, PollPrintsEachRecordAsOneJsonLineInTheFixedFormat) {
  WriteScript({{"receive", {Mail("Caf\u00e9 \u20ac5", "M1"), Mail("second", "M2")}}});
  const Outcome run = Mailgate({"poll"});
  ASSERT_EQ(run.status, 0) << ReadFile("stderr");
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  const json& r = lines[0];
  // The members come in their fixed order; the parsed form sorts them, so
  // the order is read off the raw line.
  EXPECT_EQ(run.out.find("{\"Priority\":"), 0u);
  EXPECT_LT(run.out.find("\"Files\""), run.out.find("\"FileCount\""));
  EXPECT_EQ(r["Subject"], "Caf\u00e9 \u20ac5");  // Windows-1252 in, UTF-8 out
  EXPECT_EQ(r["Priority"], 2);
  EXPECT_EQ(r["Sender"]["Put"][0], "jane");
  EXPECT_EQ(r["Sender"]["Put"][1], 28);
  EXPECT_EQ(r["Recipients"][0]["Organisation"], "Acme");
  EXPECT_EQ(r["Recipients"][0]["Put"][2], "5551234");
  EXPECT_EQ(r["RecipientCount"], 1);
  EXPECT_EQ(lines[1]["Subject"], "second");
  std::vector<std::string> deleted;
  for (const json& call : Journal()) {
    if (call["method"] == "DeleteMessage") deleted.push_back(call["id"]);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"M1", "M2"}));
}

TEST_F(MailgateIoTest, PollStopsAfterMax) {
  WriteScript({{"receive", {Mail("a", "1"), Mail("b", "2"), Mail("c", "3")}}});
  const Outcome run = Mailgate({"poll", "--max", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(JsonLines(run.out).size(), 2u);
}

TEST_F(MailgateIoTest, PollWithWatchStopsCleanlyOnSigterm) {
  WriteScript({{"receive", {Mail("a", "1")}}});
  const pid_t pid = testing_support::StartProgram(
      MAILGATE, {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR, "poll", "--watch", "1"},
      Path("out"), Path("stderr"));
  ASSERT_GE(pid, 0);
  // Wait until the first record is out, then ask it to stop.
  for (int i = 0; i < 200 && ReadFile("out").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  // Exit status 0, not killed by the signal (which reads as -1).
  EXPECT_EQ(testing_support::WaitForExit(pid), 0);
  EXPECT_EQ(JsonLines(ReadFile("out")).size(), 1u);
  // The unload ran: the connector was released in an orderly way.
  EXPECT_EQ(TraceLines().back(), "Uninitialising COM");
}

TEST_F(MailgateIoTest, SendDeliversARecordAndExitsZeroOnlyWhenSent) {
  WriteFile("in/body.txt", "Hello\r\nWorld");
  const json record = {{"Subject", "Report"},
                       {"Recipients", {{{"Name", "Bob <bob"}, {"MailDomain", "example.com>"}}}},
                       {"Files", {{{"Path", Path("in/body.txt")}, {"Name", "body.txt"}}}}};
  WriteFile("record.json", record.dump());
  WriteScript({{"send", {12, 0}}});

  Outcome run = Mailgate({"send", Path("record.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(json::parse(run.out), json({{"result", 0}}));
  EXPECT_TRUE(Exists("in/body.txt"));

  WriteScript({{"send", {0}}});
  run = Mailgate({"send", "-"}, record.dump());
  EXPECT_EQ(run.status, 0) << ReadFile("stderr");
  EXPECT_EQ(json::parse(run.out), json({{"result", 1}}));
  EXPECT_FALSE(Exists("in/body.txt"));
  const json sent = Journal().back();
  ASSERT_EQ(sent["method"], "SendMessage");
  EXPECT_EQ(sent["array"][Index(Outbound::kSubject)], "Report");
  EXPECT_EQ(sent["array"][Index(Outbound::kRecipients)], "bob@example.com");
  EXPECT_EQ(sent["array"][Index(Outbound::kBody)], "Hello<br>World<br>");
}

TEST_F(MailgateIoTest, BadRecordsAreUsageErrors) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"not JSON", "{\"Subject\": "},
      {"not an object", "[1, 2]"},
      {"subject of the wrong type", "{\"Subject\": 5}"},
      {"recipients not a list", "{\"Recipients\": {}}"},
      {"file size not an integer", "{\"Files\": [{\"Path\": \"/x\", \"Size\": \"big\"}]}"},
      {"count that does not match its list", "{\"FileCount\": 3}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    const Outcome run = Mailgate({"send", "-"}, row.second);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    const std::string err = ReadFile("stderr");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  const Outcome missing = Mailgate({"send", Path("nothing-here.json")});
  EXPECT_EQ(missing.status, 2);
}

}  // namespace
