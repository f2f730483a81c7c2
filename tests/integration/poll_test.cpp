// The service's poll seen from outside: what each status of a received mail
// leads to in the trace log, the error log and the connector's journal, and
// the polls that must leave the mailbox alone.
#include <map>
#include <nlohmann/json.hpp>

#include "tests/integration/harness.h"

namespace {

using connector::Inbound;
using connector::Index;
using nlohmann::json;
using testing_support::DriverTest;
using testing_support::MailArray;

constexpr char kNoMore[] = "No more messages to process, returning from GetNextMessage()";
constexpr char kErrorCode[] = "There was an error in getting a message. Error code:";
constexpr char kDeleting[] = "Deleting received message with ID:";

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  \"" + l + "\"";
  return s;
}

std::string Join(const std::vector<json>& calls) {
  std::string s;
  for (const json& c : calls) s += "\n  " + c.dump();
  return s;
}

class PollTest : public DriverTest {
 protected:
  // Polls once through a new driver object for `record`; what the poll wrote
  // is then in NewTraceLines, NewErrors and NewCalls.
  int Poll(CMessage* record) {
    auto driver = MakeDriver(&service_, record);
    Mark();
    return GetNextMessage(driver->get());
  }
  int Poll() { return Poll(&record_); }

  void Mark() {
    trace_mark_ = TraceLines().size();
    error_mark_ = ErrorTexts().size();
    journal_mark_ = Journal().size();
  }
  std::vector<std::string> NewTraceLines() const { return Tail(TraceLines(), trace_mark_); }
  std::vector<std::string> NewErrors() const { return Tail(ErrorTexts(), error_mark_); }
  std::vector<json> NewCalls() const { return Tail(Journal(), journal_mark_); }

 private:
  template <class T>
  static std::vector<T> Tail(const std::vector<T>& all, size_t from) {
    return from <= all.size() ? std::vector<T>(all.begin() + from, all.end()) : std::vector<T>();
  }
  size_t trace_mark_ = 0, error_mark_ = 0, journal_mark_ = 0;
};

TEST_F(PollTest, StatusesThatConvertNothing) {
  const std::string corrupt =
      "Corrupted message, or fax recipient not valid. Message moved to Exchange badmail.";
  const std::string credentials =
      "Exchange Credentials not set. Please set username and password in configuration.";
  const std::string send_failed = "Failed to send mail message to recipient. Check permissions";
  const std::string not_moved = "Unable to move message from Exchange mailbox. Check permissions.";
  const json receive = {{"method", "ReceiveMessage"}};
  struct Row {
    const char* status;
    std::vector<std::string> trace;
    std::vector<std::string> errors;
    std::vector<json> calls;
  };
  const std::vector<Row> rows = {
      {"10", {"GetNextMessage", kNoMore}, {}, {receive}},
      {"14", {"GetNextMessage", kNoMore}, {}, {receive}},
      {"2", {"GetNextMessage", credentials, kErrorCode, "2", kNoMore}, {credentials}, {receive}},
      // The move after status 3 answers 8: the mail stays, and the logs say
      // so after the line written before the move.
      {"3",
       {"GetNextMessage", corrupt, kErrorCode, "3", not_moved, kNoMore},
       {corrupt, not_moved},
       {receive, {{"method", "MoveToBadmail"}, {"id", "id-1"}}}},
      // Read as atoi reads; the text itself is traced.
      {" 12 apples",
       {"GetNextMessage", send_failed, kErrorCode, " 12 apples", kNoMore},
       {send_failed},
       {receive}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("status \"") + row.status + "\"");
    LoadDriver();
    WriteScript({{"receive", {MailArray({{Inbound::kStatus, row.status}})}}, {"badmail", {8}}});
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(NewTraceLines(), row.trace)
        << "got" << Join(NewTraceLines()) << "\nwant" << Join(row.trace);
    EXPECT_EQ(NewErrors(), row.errors)
        << "got" << Join(NewErrors()) << "\nwant" << Join(row.errors);
    EXPECT_EQ(NewCalls(), row.calls) << "got" << Join(NewCalls()) << "\nwant" << Join(row.calls);
    EXPECT_EQ(record_.Subject, "");
  }
}

TEST_F(PollTest, AMoveToBadmailThatFailsIsToldOnBothWaysToBadmail) {
  const std::string corrupt =
      "Corrupted message, or fax recipient not valid. Message moved to Exchange badmail.";
  const std::string stays = "Message not moved to Exchange badmail, it stays and is tried again: ";
  struct Row {
    int32_t moved;
    std::string corrupt_line;   // after a status 3; empty for none
    std::string rejected_line;  // after a mail the driver could not take in
  };
  const std::string connection =
      "Connection to Exchange Online failed. Check credentials and connectivity to Exchange.";
  const std::string folder =
      "Failed to create badmail folder in Exchange mailbox. Check permissions.";
  const std::string move = "Unable to move message from Exchange mailbox. Check permissions.";
  const std::vector<Row> rows = {
      {0, "", ""},
      {1, stays + connection, stays + connection},
      {-1, stays + "Unknown error from Exchange Online",
       stays + "Unknown error from Exchange Online"},
      {5, folder, folder},
      {8, move, move},
      // Gone meanwhile: nothing stays; the rejected mail's way reported it always.
      {4, "", "Corrupted message (invalid Email identifier). Message moved to Exchange badmail."},
  };
  for (const Row& row : rows) {
    for (const bool rejected : {false, true}) {
      SCOPED_TRACE("move answers " + std::to_string(row.moved) +
                   (rejected ? ", a mail the driver rejects" : ", status 3"));
      LoadDriver();
      const json array = rejected ? MailArray({{Inbound::kAttachmentPaths, Path("in/none.pdf")}})
                                  : MailArray({{Inbound::kStatus, "3"}});
      WriteScript({{"receive", {array}}, {"badmail", {row.moved}}});
      EXPECT_EQ(Poll(), 0);
      const std::string& line = rejected ? row.rejected_line : row.corrupt_line;
      std::vector<std::string> errors = NewErrors();
      ASSERT_FALSE(errors.empty());
      // The line written before the move stays first.
      if (!rejected) {
        EXPECT_EQ(errors.front(), corrupt);
      }
      errors.erase(errors.begin());
      EXPECT_EQ(errors, line.empty() ? std::vector<std::string>() : std::vector<std::string>{line})
          << "got" << Join(NewErrors());
      if (!line.empty()) {
        EXPECT_EQ(NewTraceLines().end()[rejected ? -1 : -2], line);
      }
    }
  }
}

TEST_F(PollTest, StatusesThatReadAsZeroAreConvertedAndDeleted) {
  const std::vector<json> statuses = {"OK", "", nullptr, "+0", " 0 x"};
  for (const json& status : statuses) {
    SCOPED_TRACE("status " + status.dump());
    LoadDriver();
    WriteScript(
        {{"receive", {MailArray({{Inbound::kSubject, "subject"}, {Inbound::kStatus, status}})}}});
    CMessage record;
    EXPECT_EQ(Poll(&record), 1);
    EXPECT_EQ(record.Subject, "subject");
    const std::vector<json> want = {{{"method", "ReceiveMessage"}},
                                    {{"method", "DeleteMessage"}, {"id", "id-1"}}};
    EXPECT_EQ(NewCalls(), want) << "got" << Join(NewCalls()) << "\nwant" << Join(want);
    EXPECT_EQ(NewErrors(), std::vector<std::string>());
  }
}

TEST_F(PollTest, OneMailPerPollEachDeletedByItsIdUntilNoArrayComes) {
  // The id goes back to the connector as it came, a NUL inside included; the
  // trace shows it in the ANSI code page, up to the NUL.
  const std::string id = std::string("AAMk\xC3\xA9Q=") + '\0' + "+";
  WriteScript({{"receive",
                {MailArray({{Inbound::kSubject, "first"}, {Inbound::kMessageId, id}}),
                 MailArray({{Inbound::kSubject, "second"}, {Inbound::kMessageId, "id-2"}})}},
               {"delete", {0, 7}}});

  CMessage first;
  EXPECT_EQ(Poll(&first), 1);
  EXPECT_EQ(first.Subject, "first");
  std::vector<std::string> lines = NewTraceLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "GetNextMessage");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{kDeleting, "AAMk\xE9Q="}));
  std::vector<json> want = {{{"method", "ReceiveMessage"}},
                            {{"method", "DeleteMessage"}, {"id", id}}};
  EXPECT_EQ(NewCalls(), want) << "got" << Join(NewCalls()) << "\nwant" << Join(want);
  EXPECT_EQ(NewErrors(), std::vector<std::string>());

  // A deletion that fails is reported, but the fax message stands.
  CMessage second;
  EXPECT_EQ(Poll(&second), 1);
  EXPECT_EQ(second.Subject, "second");
  want = {{{"method", "ReceiveMessage"}}, {{"method", "DeleteMessage"}, {"id", "id-2"}}};
  EXPECT_EQ(NewCalls(), want) << "got" << Join(NewCalls()) << "\nwant" << Join(want);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{
                             "Unable to delete message from Exchange mailbox. Check permissions."});

  CMessage third;
  EXPECT_EQ(Poll(&third), 0);
  EXPECT_EQ(NewTraceLines(), std::vector<std::string>{"GetNextMessage"});
  EXPECT_EQ(NewCalls(), (std::vector<json>{{{"method", "ReceiveMessage"}}}));
  EXPECT_EQ(NewErrors(), std::vector<std::string>());
  EXPECT_EQ(third.FileCount, 0);
  EXPECT_FALSE(third.Sender.HasPut);
}

TEST_F(PollTest, MalformedArrayIsReportedAndLeftInTheMailbox) {
  WriteFile("in/a.pdf", "%PDF");
  struct Row {
    const char* label;
    json array;
  };
  // The first n elements of a mail.
  auto first = [](json mail, size_t n) {
    while (mail.size() > n) mail.erase(mail.size() - 1);
    return mail;
  };
  const std::vector<Row> rows = {
      {"empty array", json::array()},
      {"no element 14", first(MailArray(), Index(Inbound::kStatus))},
      {"status 0 without element 15",
       first(MailArray(
                 {{Inbound::kSubject, "subject"}, {Inbound::kAttachmentPaths, Path("in/a.pdf")}}),
             Index(Inbound::kMessageId))},
      {"status 3 without element 15",
       first(MailArray({{Inbound::kStatus, "3"}}), Index(Inbound::kMessageId))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    WriteScript({{"receive", {row.array}}});
    CMessage record;
    EXPECT_EQ(Poll(&record), 0);
    EXPECT_EQ(NewCalls(), (std::vector<json>{{{"method", "ReceiveMessage"}}}))
        << "got" << Join(NewCalls());
    EXPECT_EQ(NewErrors(), std::vector<std::string>{"Unknown error from Exchange Online"});
    EXPECT_EQ(record.Subject, "");
    EXPECT_EQ(record.FileCount, 0);
    EXPECT_TRUE(Exists("in/a.pdf"));
  }
}

TEST_F(PollTest, NoConnectorPollsNothing) {
  WriteScript({{"create", "0x80040154"}, {"receive", {MailArray()}}});
  {
    auto driver = MakeDriver();
    EXPECT_EQ(IsInitialised(driver->get()), 0);
    Mark();
    EXPECT_EQ(GetNextMessage(driver->get()), 0);
  }
  const std::vector<std::string> lines = NewTraceLines();
  ASSERT_EQ(lines.size(), 2u) << "got" << Join(lines);
  EXPECT_EQ(lines[0], "GetNextMessage");
  EXPECT_EQ(NewErrors(), std::vector<std::string>());
  EXPECT_EQ(Journal(), std::vector<json>());
}

TEST_F(PollTest, DriverWithoutRecordPollsNothing) {
  WriteScript({{"receive", {MailArray({{Inbound::kSubject, "kept"}})}}});
  // Before any start-up there is no connector either.
  {
    auto bare = MakeDriver(&service_, nullptr);
    EXPECT_EQ(GetNextMessage(bare->get()), 0);
  }
  EXPECT_EQ(Journal(), std::vector<json>());

  // With a connector up, the mail must still not be fetched for nowhere.
  auto with_record = MakeDriver();
  auto bare = MakeDriver(&service_, nullptr);
  Mark();
  EXPECT_EQ(GetNextMessage(bare->get()), 0);
  EXPECT_EQ(NewCalls(), std::vector<json>()) << "got" << Join(NewCalls());
  EXPECT_EQ(NewErrors(), std::vector<std::string>());

  EXPECT_EQ(GetNextMessage(with_record->get()), 1);
  EXPECT_EQ(record_.Subject, "kept");
}

}  // namespace
