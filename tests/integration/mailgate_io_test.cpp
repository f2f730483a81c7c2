// mailgate poll and send from the outside: a real process, real files.
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/files.h"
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
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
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

// A connector that cannot wait for news of mail (the scripted one answers
// no such interface) is polled once every interval, as it always was:
// neither more often nor less.
TEST_F(MailgateIoTest, WatchPollsAConnectorWithoutNewsOnceAnInterval) {
  WriteScript({{"receive", json::array()}});
  const pid_t pid = testing_support::StartProgram(
      MAILGATE, {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR, "poll", "--watch", "1"},
      Path("out"), Path("stderr"));
  ASSERT_GE(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  kill(pid, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(pid), 0) << ReadFile("stderr");
  const std::vector<json> calls = Journal();
  const auto polls = std::count(calls.begin(), calls.end(), json{{"method", "ReceiveMessage"}});
  // At 0, 1, 2 and 3 s; a slow start may cost one.
  EXPECT_GE(polls, 3);
  EXPECT_LE(polls, 4);
}

// A broken mail, whichever way it goes to badmail, does not end the run:
// the mail behind it is asked for at once, without --watch and with it.
TEST_F(MailgateIoTest, PollGoesOnPastMailMovedToBadmail) {
  const json corrupt = testing_support::MailArray({{Inbound::kStatus, "3"}});
  // The driver cannot take its file in, so it moves the mail itself.
  const json rejected =
      testing_support::MailArray({{Inbound::kAttachmentPaths, Path("in/none.pdf")}});
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "--watch 60" : "one run");
    std::remove(JournalPath().c_str());
    WriteScript({{"receive",
                  {corrupt, Mail("a", "1"), rejected, corrupt, Mail("b", "2"),
                   testing_support::MailArray({{Inbound::kStatus, "10"}}), Mail("late", "3")}},
                 {"badmail", {8, 0}}});
    std::string out;
    if (watch) {
      const pid_t pid = testing_support::StartProgram(
          MAILGATE, {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR, "poll", "--watch", "60"},
          Path("out"), Path("stderr"));
      ASSERT_GE(pid, 0);
      // Well within the first interval, where one broken mail used to end it.
      for (int i = 0; i < 400 && JsonLines(ReadFile("out")).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      kill(pid, SIGTERM);
      EXPECT_EQ(testing_support::WaitForExit(pid), 0);
      out = ReadFile("out");
    } else {
      const Outcome run = Mailgate({"poll"});
      EXPECT_EQ(run.status, 0) << ReadFile("stderr");
      out = run.out;
    }
    std::vector<std::string> subjects;
    for (const json& line : JsonLines(out)) subjects.push_back(line["Subject"]);
    EXPECT_EQ(subjects, (std::vector<std::string>{"a", "b"}));
    int moves = 0;
    for (const json& call : Journal()) moves += call["method"] == "MoveToBadmail";
    EXPECT_EQ(moves, 3);
    if (!watch) {
      // The first poll that found nothing ended the run.
      const std::vector<json> calls = Journal();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), json{{"method", "ReceiveMessage"}}), 6);
    }
  }
}

// An inbox of 94 mails, 12 of them broken (no mail at all, or no fax
// address), through the mailbox connector: one run converts the 82 and
// moves the 12, where it used to stop at the first broken one.
TEST_F(MailgateIoTest, OnePollEmptiesAMaildirOfGoodAndBrokenMail) {
  WriteNumberedInbox(94, "mix");
  int broken = 0;
  for (int i = 2; i < 94; i += 8, ++broken) {
    const std::string n = std::to_string(i);
    WriteFile("inbox/new/" + std::to_string(1767261600 + i) + ".M" + n + "P1.mix",
              broken % 2 ? "EHLO relay.example.net\r\n"
                         : "From: Jane <jane@example.com>\r\nTo: Bob Smith\r\nSubject: mix-" + n +
                               "\r\n\r\nNo fax number.\r\n");
  }
  ASSERT_EQ(broken, 12);
  const Outcome run = testing_support::RunProgram(
      MAILGATE, {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "poll"}, "", Path("stdout"),
      Path("stderr"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(JsonLines(run.out).size(), 82u);
  EXPECT_EQ(WaitingInInbox(), 0);
  std::vector<std::string> moved;
  platform::ListDirectory(Path("badmail/new"), &moved);
  EXPECT_EQ(moved.size(), 12u);
}

// A receive status other than a mail, no mail or a corrupt mail: the
// mailbox could not be read. A run without --watch ends there, with exit
// status 3 and one line, however much mail still waits.
TEST_F(MailgateIoTest, PollThatLosesItsMailboxExitsThreeWithOneLine) {
  WriteScript(
      {{"receive",
        {Mail("a", "1"), testing_support::MailArray({{Inbound::kStatus, "1"}}), Mail("b", "2")}}});
  const Outcome run = Mailgate({"poll"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(JsonLines(run.out).size(), 1u);
  EXPECT_EQ(run.err, "mailgate: polling failed (result 1); the error log says: " +
                         ErrorLines().back() + "\n");
  EXPECT_NE(run.err.find("Connection to Exchange Online failed"), std::string::npos);
}

// Under --watch an outage is told when it begins and when it ends, however
// many polls it lasts: a start-up that fails, then polls that cannot read
// the mailbox, ten of each kind here. The error log still gets the driver's
// line at every poll.
TEST_F(MailgateIoTest, WatchTellsAnOutageOnceWhenItBeginsAndOnceWhenItEnds) {
  const json lost = testing_support::MailArray({{Inbound::kStatus, "1"}});
  json receive = json::array();
  for (int i = 0; i < 10; ++i) receive.push_back(lost);
  receive.push_back(Mail("back", "9"));
  WriteScript({{"test_connection", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}, {"receive", receive}});
  // --watch 0 polls without a pause between polls.
  const pid_t pid = testing_support::StartProgram(
      MAILGATE, {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR, "poll", "--watch", "0"},
      Path("out"), Path("stderr"));
  ASSERT_GE(pid, 0);
  for (int i = 0; i < 400 && ReadFile("stderr").find("took in") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(pid), 0);
  EXPECT_EQ(ErrorLines().size(), 20u);
  const std::string connection =
      "Connection to Exchange Online failed. Check credentials and connectivity to Exchange.";
  const std::vector<std::string> lines = SplitLines(ReadFile("stderr"));
  ASSERT_EQ(lines.size(), 4u) << ReadFile("stderr");
  EXPECT_EQ(lines[0].rfind("mailgate: the connector could not be started; the error log says: ", 0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(connection), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "mailgate: polling works again");
  EXPECT_EQ(lines[2].rfind("mailgate: took in fax message \"back\"", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "mailgate: stopping on SIGTERM");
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
