// The IMAP reply reader over a fake connection: replies fed whole, in small
// pieces and a byte at a time; replies cut off early, malformed, past their
// bounds; deadlines and the body's low-speed rule; IDLE; and the LIST line
// parser.
#include "components/mailbox/net/imap_reply.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/mailbox/fake_imap_connection.h"

namespace mailbox {
namespace {

using mailbox_test::FakeImapConnection;
using std::chrono::milliseconds;

// Small bounds, so each can be passed with a few bytes.
ReplyLimits Small() {
  // Each bound is sized so that one row of the failure table just crosses it: "* " plus 63 bytes
  // makes a 65-byte line against 64, a literal of 21 bytes against 20, three 42-byte lines come to
  // 126 bytes against 100, and five untagged lines against 4.
  ReplyLimits limits;
  limits.line_bytes = 64;
  limits.literal_bytes = 20;
  limits.reply_bytes = 100;
  limits.reply_lines = 4;
  // The body's low-speed rule: at least body_bytes must arrive in each body_window, here 4 bytes
  // per 200 ms, which the deadline test trickles above and below.
  limits.body_window = milliseconds(200);
  limits.body_bytes = 4;
  return limits;
}

// A deadline ms milliseconds from now on SteadyClock, 2 s unless given.
Deadline Soon(int ms = 2000) { return SteadyClock::now() + milliseconds(ms); }

// What one command gave; RunOne sets every field from the reader, so the kLost default never
// reaches a check unfilled.
struct Got {
  Outcome outcome = Outcome::kLost;
  std::vector<std::string> lines;
  std::string status, body;
  Loss loss = Loss::kNone;
  std::string loss_text;
};

// Runs one command against `server`, the body (if any) into Got::body.
Got RunOne(const std::string& server, size_t piece, bool with_body = false,
           FakeImapConnection::End end = FakeImapConnection::End::kClose,
           ReplyLimits limits = Small()) {
  // The fake hands the reader `server` in pieces of `piece` bytes and then closes, goes silent or
  // raises a stop, as `end` says.
  FakeImapConnection connection(server, piece, end);
  ImapReplyReader reader(&connection, limits);
  Got got;
  // The sink gets a size, used here only to reserve, and then the body's pieces, appended in
  // order; the rows compare the joined result.
  const BodySink sink = {[&](size_t size) { got.body.reserve(size); },
                         [&](std::string_view piece) { got.body.append(piece); }};
  // A 300 ms deadline rather than the default, so the silence row times out quickly; with no sink
  // a body stays inside its line, which the "kept" rows check.
  got.outcome = reader.Run("UID FETCH 7 (BODY.PEEK[])", Soon(300), &got.lines, &got.status,
                           with_body ? &sink : nullptr);
  got.loss = reader.loss();
  got.loss_text = reader.LossText();
  // The reader numbers its tags from g1, which is why every script answers g1; the command goes
  // out exactly once whatever the reply does, even on a loss.
  EXPECT_EQ(connection.sent(), "g1 UID FETCH 7 (BODY.PEEK[])\r\n");
  return got;
}

TEST(ImapReplyTest, RepliesReadWholeInPiecesAndByteByByte) {
  // Rows cover tag routing and literals: a kept literal stays in its line with its {n} header, the
  // sink takes only the first body, whose header stays while its bytes leave the line, a 70-byte
  // body passes the 64-byte line and 20-byte literal bounds, and a 20-byte body made of reply-like
  // lines is read as data.
  const struct {
    const char* name;
    std::string server;
    bool with_body;
    Outcome outcome;
    std::vector<std::string> lines;
    std::string status, body;
  } rows[] = {
      {"lines and a tagged OK",
       "* OK hi\r\n* 3 EXISTS\r\ng1 OK done\r\n",
       false,
       Outcome::kOk,
       {"* OK hi", "* 3 EXISTS"},
       "OK done",
       ""},
      {"NO",
       "g1 NO [EXPUNGEISSUED] gone\r\n",
       false,
       Outcome::kNo,
       {},
       "NO [EXPUNGEISSUED] gone",
       ""},
      {"BAD", "g1 BAD what\r\n", false, Outcome::kBad, {}, "BAD what", ""},
      {"a tag not ours is dropped",
       "x9 OK other\r\n* OK\r\ng1 OK\r\n",
       false,
       Outcome::kOk,
       {"* OK"},
       "OK",
       ""},
      {"a literal kept in its line",
       "* LIST () \"/\" {13}\r\nFax &- Fehler\r\ng1 OK\r\n",
       false,
       Outcome::kOk,
       {"* LIST () \"/\" {13}\r\nFax &- Fehler"},
       "OK",
       ""},
      {"two literals and an empty one",
       "* X {2}\r\nab {0}\r\n c\r\ng1 OK\r\n",
       false,
       Outcome::kOk,
       {"* X {2}\r\nab {0}\r\n c"},
       "OK",
       ""},
      {"the body to its sink",
       "* 1 FETCH (UID 7 BODY[]<0> {5}\r\nHello)\r\ng1 OK\r\n",
       true,
       Outcome::kOk,
       {"* 1 FETCH (UID 7 BODY[]<0> {5})"},
       "OK",
       "Hello"},
      {"a body that looks like replies",
       "* 1 FETCH (BODY[] {20}\r\ng1 OK\r\n* BYE\r\n+ go\r\n)\r\ng1 OK\r\n",
       true,
       Outcome::kOk,
       {"* 1 FETCH (BODY[] {20})"},
       "OK",
       "g1 OK\r\n* BYE\r\n+ go\r\n"},
      {"a body past every bound but its own",
       "* 1 FETCH (BODY[] {70}\r\n" + std::string(70, 'x') + ")\r\ng1 OK\r\n",
       true,
       Outcome::kOk,
       {"* 1 FETCH (BODY[] {70})"},
       "OK",
       std::string(70, 'x')},
      {"without a sink a body is kept",
       "* 1 FETCH (BODY[] {3}\r\nabc)\r\ng1 OK\r\n",
       false,
       Outcome::kOk,
       {"* 1 FETCH (BODY[] {3}\r\nabc)"},
       "OK",
       ""},
      {"a second body is kept",
       "* 1 FETCH (BODY[] {1}\r\na BODY[] {1}\r\nb)\r\ng1 OK\r\n",
       true,
       Outcome::kOk,
       {"* 1 FETCH (BODY[] {1} BODY[] {1}\r\nb)"},
       "OK",
       "a"},
      {"braces that announce no literal",
       "* OK {x}\r\ng1 OK {}\r\n",
       false,
       Outcome::kOk,
       {"* OK {x}"},
       "OK {}",
       ""},
      {"BYE, then the tagged reply",
       "* BYE logging out\r\ng1 OK\r\n",
       false,
       Outcome::kOk,
       {"* BYE logging out"},
       "OK",
       ""},
  };
  for (const auto& row : rows) {
    // Every script is read a byte at a time, three at a time and whole, so a CRLF, a {n} or a tag
    // split across reads must give the same result; with 3, "* OK hi\r\n" arrives as "* O", "K h",
    // "i\r\n".
    for (size_t piece : {size_t{1}, size_t{3}, row.server.size()}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      const Got got = RunOne(row.server, piece, row.with_body);
      EXPECT_EQ(got.outcome, row.outcome) << got.loss_text;
      EXPECT_EQ(got.lines, row.lines);
      EXPECT_EQ(got.status, row.status);
      EXPECT_EQ(got.body, row.body);
      // A tagged NO or BAD is an answer, not a lost connection, so loss stays kNone in every row.
      EXPECT_EQ(got.loss, Loss::kNone);
    }
  }
}

// Each row breaks one thing; every one ends the connection, never a hang.
TEST(ImapReplyTest, CutOffMalformedAndOversizedRepliesLoseTheConnection) {
  using End = FakeImapConnection::End;
  // Each row ends in kLost with a loss kind and a phrase its LossText must contain. Six kept
  // 10-byte literals join into a line past 64 though each piece is short; "cut off after the body"
  // ends before the tagged line, so a complete body alone is no success.
  const struct {
    const char* name;
    std::string server;
    bool with_body;
    End end;
    Loss loss;
    const char* text;
  } rows[] = {
      {"cut off in a line", "* OK hel", false, End::kClose, Loss::kClosed, "closed"},
      {"cut off before the tagged line", "* OK\r\n", false, End::kClose, Loss::kClosed, "closed"},
      {"cut off in a kept literal", "* X {10}\r\nabc", false, End::kClose, Loss::kClosed, "closed"},
      {"cut off in the body", "* 1 FETCH (BODY[] {10}\r\nabc", true, End::kClose, Loss::kClosed,
       "closed"},
      {"cut off after the body", "* 1 FETCH (BODY[] {3}\r\nabc", true, End::kClose, Loss::kClosed,
       "closed"},
      {"BYE, then closed", "* BYE shutting down\r\n", false, End::kClose, Loss::kClosed, "BYE"},
      {"silence", "* OK\r\n", false, End::kSilence, Loss::kTimedOut, "in time"},
      {"a stop request", "* OK\r\n", false, End::kStop, Loss::kStopped, "stopped"},
      {"a line feed alone", "* OK\ng1 OK\r\n", false, End::kClose, Loss::kProtocol,
       "without a carriage return"},
      {"a line feed alone first", "\n", false, End::kClose, Loss::kProtocol,
       "without a carriage return"},
      {"a continuation request", "+ go ahead\r\n", false, End::kClose, Loss::kProtocol,
       "continuation"},
      {"a literal's size of 16 digits", "* X {1234567890123456}\r\n", false, End::kClose,
       Loss::kProtocol, "10^15"},
      {"a literal past its bound", "* X {21}\r\n" + std::string(21, 'x') + "\r\ng1 OK\r\n", false,
       End::kClose, Loss::kOverflow, "a literal of 21 bytes"},
      {"a line past its bound", "* " + std::string(63, 'x') + "\r\ng1 OK\r\n", false, End::kClose,
       Loss::kOverflow, "a line of more than 64"},
      {"a line that never ends", "* " + std::string(200, 'x'), false, End::kSilence,
       Loss::kOverflow, "a line of more than 64"},
      {"pieces joined by literals past the line's bound",
       "* X {10}\r\n0123456789 {10}\r\n0123456789 {10}\r\n0123456789 {10}\r\n0123456789 {10}\r\n"
       "0123456789 {10}\r\n0123456789)\r\ng1 OK\r\n",
       false, End::kClose, Loss::kOverflow, "a line of more than 64"},
      {"a reply past its bytes",
       "* " + std::string(40, 'a') + "\r\n* " + std::string(40, 'b') + "\r\n* " +
           std::string(40, 'c') + "\r\ng1 OK\r\n",
       false, End::kClose, Loss::kOverflow, "for one command"},
      {"a reply past its lines", "* 1\r\n* 2\r\n* 3\r\n* 4\r\n* 5\r\ng1 OK\r\n", false, End::kClose,
       Loss::kOverflow, "more than 4 lines"},
  };
  for (const auto& row : rows) {
    // One byte at a time and whole: the outcome must not depend on where a read boundary falls.
    for (size_t piece : {size_t{1}, row.server.size()}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      const Got got = RunOne(row.server, piece, row.with_body, row.end);
      EXPECT_EQ(got.outcome, Outcome::kLost);
      EXPECT_EQ(got.loss, row.loss) << got.loss_text;
      EXPECT_NE(got.loss_text.find(row.text), std::string::npos) << got.loss_text;
      // On a loss the reader hands back no untagged lines, even those read in full, such as "* OK"
      // before a close.
      EXPECT_TRUE(got.lines.empty());
    }
  }
}

TEST(ImapReplyTest, SearchHitsGoToTheSearchAndRepliesToTheirCommands) {
  // Reads of 2 bytes; the SEARCH line arrives first although it answers the second command, and
  // both tagged lines come in issue order.
  FakeImapConnection connection(
      "* SEARCH 7\r\n* 1 FETCH (UID 3 FLAGS ())\r\ng1 OK fetched\r\ng2 OK searched\r\n", 2);
  ImapReplyReader reader(&connection, Small());
  const std::string fetch = reader.Issue("UID FETCH 3 (FLAGS)", Soon());
  // Both commands are sent before any reply is read, so the reader has to route each untagged line
  // to the pending command it belongs to.
  const std::string search = reader.Issue("UID SEARCH UID 7", Soon());
  EXPECT_EQ(connection.sent(), "g1 UID FETCH 3 (FLAGS)\r\ng2 UID SEARCH UID 7\r\n");
  std::vector<std::string> lines;
  std::string status;
  // Reading the fetch's reply also consumes the SEARCH line; it is kept for the search and
  // returned by the search's own Reply below.
  ASSERT_EQ(reader.Reply(fetch, Soon(), &lines, &status), Outcome::kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"* 1 FETCH (UID 3 FLAGS ())"});
  EXPECT_EQ(status, "OK fetched");
  ASSERT_EQ(reader.Reply(search, Soon(), &lines, &status), Outcome::kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"* SEARCH 7"});
  // A tag that is not pending is a fault of ours, and ends the connection.
  EXPECT_EQ(reader.Reply("g9", Soon(), &lines), Outcome::kLost);
  // kProtocol: the fault is this side's unknown tag, not anything the server sent.
  EXPECT_EQ(reader.loss(), Loss::kProtocol);
}

TEST(ImapReplyTest, NothingIsSentAfterBye) {
  FakeImapConnection connection("* BYE idle too long\r\ng1 OK\r\n");
  ImapReplyReader reader(&connection, Small());
  std::vector<std::string> lines;
  // The BYE comes before the tagged OK, so the command itself still succeeds; the BYE is
  // remembered rather than turned into a loss.
  ASSERT_EQ(reader.Run("NOOP", Soon(), &lines), Outcome::kOk);
  EXPECT_TRUE(reader.bye());
  // After a BYE, Issue sends nothing, returns an empty tag and records kClosed; the sent bytes
  // below hold only the first NOOP.
  EXPECT_EQ(reader.Issue("NOOP", Soon()), "");
  EXPECT_EQ(reader.loss(), Loss::kClosed);
  EXPECT_EQ(connection.sent(), "g1 NOOP\r\n");
}

// A server that keeps sending, slowly, cannot hold a command past its
// deadline; a body is read under the low-speed rule instead, so a large
// mail on a slow but steady line may take longer than the deadline.
TEST(ImapReplyTest, DeadlinesAndTheBodysLowSpeedRule) {
  using End = FakeImapConnection::End;
  const std::string body(40, 'b');
  const std::string fetch = "* 1 FETCH (BODY[] {40}\r\n" + body + ")\r\ng1 OK\r\n";
  // Row one trickles 54 bytes at one per 10 ms against a 150 ms deadline; row three's slow_from of
  // 24 is the length of the FETCH line up to the body, and at one byte per 80 ms a 200 ms window
  // sees under 4 bytes, so it is lost long before its 5 s deadline.
  const struct {
    const char* name;
    std::string server;
    size_t piece;
    int delay_ms;
    size_t slow_from;
    int deadline_ms;
    Outcome outcome;
    int bound_ms;  // a lost command ends well within this
  } rows[] = {
      {"a line trickled past the deadline", "* OK " + std::string(40, 'x') + "\r\ng1 OK\r\n", 1, 10,
       0, 150, Outcome::kLost, 550},
      // 8 bytes each 50 ms, 4 needed in each 200 ms: 0.5 s in all, past
      // the deadline of 0.25 s.
      {"a steady body past the deadline", fetch, 8, 50, 0, 250, Outcome::kOk, 0},
      // A byte of the body each 80 ms: under 4 bytes in 200 ms.
      {"a body trickled under the low-speed rule",
       "* 1 FETCH (BODY[] {40}\r\n" + std::string(10, 'b'), 1, 80, 24, 5000, Outcome::kLost, 600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeImapConnection connection(row.server, row.piece, End::kSilence, milliseconds(row.delay_ms),
                                  row.slow_from);
    ImapReplyReader reader(&connection, Small());
    std::string got_body;
    // The size is ignored; only the pieces are joined for the comparison.
    const BodySink sink = {[](size_t) {}, [&](std::string_view p) { got_body.append(p); }};
    std::vector<std::string> lines;
    const auto start = SteadyClock::now();
    const Outcome o =
        reader.Run("UID FETCH 1 (BODY.PEEK[])", Soon(row.deadline_ms), &lines, nullptr, &sink);
    const auto took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    EXPECT_EQ(o, row.outcome) << reader.LossText();
    if (row.outcome == Outcome::kOk) {
      EXPECT_EQ(got_body, body);
      // Succeeding after the deadline shows the body is held to the low-speed rule, not the
      // command deadline.
      EXPECT_GT(took.count(), row.deadline_ms);
    } else {
      // Both lost rows report kTimedOut, whether the command deadline or a low-speed window ran
      // out.
      EXPECT_EQ(reader.loss(), Loss::kTimedOut);
      // Loosely: within a window or the deadline, not the whole trickle.
      EXPECT_LT(took.count(), row.bound_ms) << reader.LossText();
    }
  }
}

// IDLE: what the server says before its continuation belongs to the IDLE,
// a refusal is an answer and no loss, a quiet spell is no loss, and the
// server ending the IDLE itself is.
TEST(ImapReplyTest, Idle) {
  using End = FakeImapConnection::End;
  // refused is the tagged status of a refusal, empty when a continuation comes; next is the
  // sequence NextIdleLine must return, each call under 50 ms, so a silent fake yields kQuiet. A
  // quiet spell, a refusal and a stop leave loss at kNone.
  const struct {
    const char* name;
    std::string server;
    End end;
    std::string refused;  // the status of an IDLE refused
    std::vector<IdleLine> next;
    Loss loss;
  } rows[] = {
      {"idles, tells of mail, goes quiet",
       "* 3 EXISTS\r\n+ idling\r\n* 4 EXISTS\r\n* 1 RECENT\r\n",
       End::kSilence,
       "",
       {IdleLine::kLine, IdleLine::kLine, IdleLine::kQuiet, IdleLine::kQuiet},
       Loss::kNone},
      {"refused",
       "* 3 EXISTS\r\ng1 NO [UNAVAILABLE] not now\r\n",
       End::kSilence,
       "NO [UNAVAILABLE] not now",
       {},
       Loss::kNone},
      {"ended by the server",
       "+ idling\r\ng1 OK done early\r\n",
       End::kSilence,
       "",
       {IdleLine::kLost},
       Loss::kProtocol},
      {"BYE",
       "+ idling\r\n* BYE going away\r\n",
       End::kSilence,
       "",
       {IdleLine::kLost},
       Loss::kClosed},
      {"dropped", "+ idling\r\n* 4 EXI", End::kClose, "", {IdleLine::kLost}, Loss::kClosed},
      {"stopped",
       "+ idling\r\n",
       End::kStop,
       "",
       {IdleLine::kStopped, IdleLine::kStopped},
       Loss::kNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeImapConnection connection(row.server, 1, row.end);
    ImapReplyReader reader(&connection, Small());
    std::vector<std::string> lines;
    std::string status;
    // StartIdle reads up to the continuation or the tagged refusal; on a refusal it returns an
    // empty tag and fills status.
    const std::string tag = reader.StartIdle(Soon(), &lines, &status);
    // The untagged lines before the continuation or the refusal.
    EXPECT_EQ(lines.size(), row.server.rfind("* 3 EXISTS", 0) == 0 ? 1u : 0u);
    EXPECT_EQ(tag.empty(), !row.refused.empty());
    EXPECT_EQ(status, row.refused);
    std::vector<IdleLine> next;
    std::string line;
    for (size_t i = 0; i < row.next.size(); ++i)
      next.push_back(reader.NextIdleLine(Soon(50), &line));
    EXPECT_EQ(next, row.next);
    EXPECT_EQ(reader.loss(), row.loss);
    // Whatever happened, only the IDLE command went out: NextIdleLine sends no DONE itself.
    EXPECT_EQ(connection.sent(), "g1 IDLE\r\n");
  }
}

TEST(ImapReplyTest, DoneEndsTheIdleWithWhatCameBeforeItsAnswer) {
  FakeImapConnection connection("+ idling\r\n* 4 EXISTS\r\ng1 OK idle done\r\n");
  ImapReplyReader reader(&connection, Small());
  std::vector<std::string> lines;
  std::string status;
  const std::string tag = reader.StartIdle(Soon(), &lines, &status);
  ASSERT_EQ(tag, "g1");
  // EndIdle sends a bare DONE with no tag and reads through the tagged answer, collecting the
  // untagged lines that came after the continuation, not the "+ idling" line itself.
  EXPECT_EQ(reader.EndIdle(tag, Soon(), &lines), Outcome::kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"* 4 EXISTS"});
  EXPECT_EQ(connection.sent(), "g1 IDLE\r\nDONE\r\n");
}

TEST(ImapReplyTest, ListLines) {
  const struct {
    std::string line;
    bool ok;
    std::string separator, name;
  } rows[] = {
      {"* LIST (\\HasNoChildren) \"/\" \"Fax &- Fehler\"", true, "/", "Fax &- Fehler"},
      {"* LIST () NIL INBOX", true, "", "INBOX"},
      {"* list () \".\" \"a\\\"b\\\\c\"", true, ".", "a\"b\\c"},
      {"* LIST () \".\" {8}\r\nBad\"mail", true, ".", "Bad\"mail"},
      {"* LIST (\\Noselect) \"\\\\\" &AMk-checs", true, "\\", "&AMk-checs"},
      {"* LIST () \"/\" \"open", false, "", ""},
      {"* LIST () \"/\" {9}\r\nBad\"mail", false, "", ""},
      {"* LIST () \"/\" \"a\" b", false, "", ""},
      {"* LIST \"/\" INBOX", false, "", ""},
      {"* LIST () \"/\"", false, "", ""},
      {"* LSUB () \"/\" INBOX", false, "", ""},
      {"* LIST () \"/\" \"a\\b\"", false, "", ""},
  };
  // Successes: a NIL separator gives an empty one, "list" in lower case is accepted, quoted names
  // are unescaped, a literal name must match its {n} exactly, and an atom name is returned as
  // written. Failures: an unclosed quote, a literal one byte short, a trailing token, a missing
  // flag list or name, LSUB, and a backslash before a character other than a quote or a backslash.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    std::string separator, name;
    EXPECT_EQ(ParseListLine(row.line, &separator, &name), row.ok);
    // On failure the outputs are not checked, so nothing is promised about them.
    if (!row.ok) continue;
    EXPECT_EQ(separator, row.separator);
    EXPECT_EQ(name, row.name);
  }
}

}  // namespace
}  // namespace mailbox
