// The readers of UID sets, COPYUID answers, untagged counts, response codes
// and throttling answers, each over a table of lines as servers write them
// and as they must not be taken.
#include "components/mailbox/net/imap_uids.h"

#include <gtest/gtest.h>

namespace mailbox {
namespace {

using std::chrono::milliseconds;

TEST(ImapUidsTest, UidSets) {
  const struct {
    const char* text;
    bool ok;
    UidRanges ranges;
  } cases[] = {
      {"7", true, {{7, 7}}},
      {"3:5,9", true, {{3, 5}, {9, 9}}},
      {"9:7", true, {{7, 9}}},
      {"4294967295", true, {{4294967295u, 4294967295u}}},
      {"1:4294967295", true, {{1, 4294967295u}}},
      {"", false, {}},
      {"0", false, {}},
      {"3:0", false, {}},
      {"3,", false, {}},
      {",3", false, {}},
      {"3::5", false, {}},
      {"3:", false, {}},
      {"a", false, {}},
      {"*", false, {}},
      {"3:*", false, {}},
      {"3 ", false, {}},
      {"4294967296", false, {}},
      {"18446744073709551623", false, {}},  // wraps to 7 in 64 bits
  };
  for (const auto& c : cases) {
    UidRanges got{{1, 1}};
    EXPECT_EQ(ParseUidSet(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.ranges) << c.text;
    }
  }
}

TEST(ImapUidsTest, CopyUidAnswers) {
  const struct {
    const char* line;
    bool ok;
    uint32_t validity;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // from -> to, 0: not named
  } cases[] = {
      {"g7 OK [COPYUID 38505 7 42] Moved UIDs.", true, 38505, {{7, 42}, {8, 0}}},
      {"* OK [COPYUID 38505 304,319:320 3956:3958] Done",
       true,
       38505,
       {{304, 3956}, {319, 3957}, {320, 3958}, {305, 0}, {321, 0}}},
      // Dovecot's own spelling, in lower case, and sets written backwards.
      {"a1 ok [copyuid 1 5:3 10:12] x", true, 1, {{3, 10}, {4, 11}, {5, 12}}},
      {"* OK [COPYUID 9 2,1 20,21] x", true, 9, {{2, 20}, {1, 21}}},
      {"g7 OK Moved UIDs.", false, 0, {}},
      {"g7 OK [COPYUID 38505 7] x", false, 0, {}},
      {"g7 OK [COPYUID 38505 7 42 43] x", false, 0, {}},
      {"g7 OK [COPYUID 38505 7:8 42] x", false, 0, {}},
      {"g7 OK [COPYUID 0 7 42] x", false, 0, {}},
      {"g7 OK [COPYUID x 7 42] x", false, 0, {}},
      {"g7 OK [COPYUID 38505 7 42 x", false, 0, {}},
      {"g7 OK [COPYUID 38505 7  42] x", false, 0, {}},
      {"g7 OK [APPENDUID 38505 42] x", false, 0, {}},
  };
  for (const auto& c : cases) {
    CopyUid copy;
    ASSERT_EQ(FindCopyUid(c.line, &copy), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(copy.validity, c.validity) << c.line;
    for (const auto& p : c.pairs) EXPECT_EQ(CopiedTo(copy, p.first), p.second) << c.line;
  }
}

TEST(ImapUidsTest, UntaggedCounts) {
  const struct {
    const char* line;
    const char* word;
    bool ok;
    uint64_t count;
  } cases[] = {
      {"* 23 EXISTS", "EXISTS", true, 23},
      {"* 0 exists", "EXISTS", true, 0},
      {"* 5 RECENT", "RECENT", true, 5},
      {"* 5 RECENT", "EXISTS", false, 0},
      {"* 23 EXISTS ", "EXISTS", false, 0},
      {"* 23 EXISTSX", "EXISTS", false, 0},
      {"g1 23 EXISTS", "EXISTS", false, 0},
      {"* EXISTS", "EXISTS", false, 0},
      {"*  23 EXISTS", "EXISTS", false, 0},
      {"* 18446744073709551615 EXISTS", "EXISTS", true, 18446744073709551615u},
      {"* 99999999999999999999 EXISTS", "EXISTS", false, 0},
      {"* 18446744073709551619 EXISTS", "EXISTS", false, 0},  // wraps to 3 in 64 bits
  };
  for (const auto& c : cases) {
    uint64_t n = 77;
    EXPECT_EQ(UntaggedCount(c.line, c.word, &n), c.ok) << c.line;
    EXPECT_EQ(n, c.ok ? c.count : 77u) << c.line;
  }
}

TEST(ImapUidsTest, ResponseCodeNumbers) {
  const struct {
    const char* line;
    const char* code;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"* OK [UIDNEXT 4] Predicted next UID", "UIDNEXT", true, 4},
      {"* OK [UIDVALIDITY 1797543476] UIDs valid", "UIDVALIDITY", true, 1797543476},
      {"* OK [uidnext 12] x", "UIDNEXT", true, 12},
      // The code looked for is not the first bracket of the line.
      {"* OK [READ-WRITE] [UIDNEXT 9] x", "UIDNEXT", true, 9},
      {"* OK [UIDNEXTX 4] x", "UIDNEXT", false, 0},
      {"* OK [UIDNEXT] x", "UIDNEXT", false, 0},
      {"* OK [UIDNEXT 4 x", "UIDNEXT", false, 0},
      {"* OK [UIDNEXT x] x", "UIDNEXT", false, 0},
      {"* OK [UIDNEXT 99999999999999999999] x", "UIDNEXT", false, 0},
      {"* OK [UIDNEXT 18446744073709551616] x", "UIDNEXT", false, 0},
      {"* OK UIDNEXT 4", "UIDNEXT", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 77;
    EXPECT_EQ(ResponseCodeNumber(c.line, c.code, &v), c.ok) << c.line;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.line;
  }
}

TEST(ImapUidsTest, ThrottlingAnswers) {
  const milliseconds fallback(5000);
  const struct {
    const char* text;
    bool ok;
    milliseconds wait;
  } cases[] = {
      {"NO Request is throttled. Suggested Backoff Time: 186326 milliseconds", true,
       milliseconds(186326)},
      {"BAD Request is throttled. Suggested Backoff Time: 3000 milliseconds", true,
       milliseconds(3000)},
      {"request is THROTTLED. suggested backoff time:250 milliseconds", true, milliseconds(250)},
      {"BAD Request is throttled.", true, fallback},
      {"NO Request is throttled. Suggested Backoff Time: soon", true, fallback},
      // A suggestion beyond a day is taken as a day.
      {"NO Request is throttled. Suggested Backoff Time: 99999999999 milliseconds", true,
       milliseconds(24 * 3600 * 1000)},
      {"NO Request is throttled. Suggested Backoff Time: 99999999999999999999 milliseconds", true,
       fallback},
      {"NO Request is throttled. Suggested Backoff Time: 18446744073709551619 milliseconds", true,
       fallback},
      {"NO [OVERQUOTA] Quota exceeded", false, milliseconds(0)},
      {"BAD User is authenticated but not connected.", false, milliseconds(0)},
  };
  for (const auto& c : cases) {
    milliseconds wait(1);
    EXPECT_EQ(ThrottleBackoff(c.text, fallback, &wait), c.ok) << c.text;
    EXPECT_EQ(wait, c.ok ? c.wait : milliseconds(1)) << c.text;
  }
}

TEST(ImapUidsTest, InternalDates) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"17-Jul-1996 02:44:25 -0700", true, 837596665},
      {"01-Jan-1970 00:00:00 +0000", true, 0},
      {" 1-Jan-1970 00:00:00 +0100", true, -3600},
      {"1-Jan-1970 00:00:00 +0000", true, 0},
      {"29-Feb-2028 23:59:59 +0000", true, 1835481599},
      {"17-Jul-1996 02:44:25", false, 0},
      {"17-Jly-1996 02:44:25 -0700", false, 0},
      {"17-Jul-96 02:44:25 -0700", false, 0},
      {"17-Jul-1996 24:44:25 -0700", false, 0},
      {"17-Jul-1996 02:44:25 -0760", false, 0},
      {"17-Jul-1996 02:44:25 -0700 ", false, 0},
      {"", false, 0},
      {"31-Apr-2027 00:00:00 +0000", false, 0},
      {"30-Jun-2015 23:59:60 +0000", true, 1435708800},
  };
  for (const auto& c : cases) {
    int64_t got = 77;
    EXPECT_EQ(ParseInternalDate(c.text, &got), c.ok) << c.text;
    EXPECT_EQ(got, c.ok ? c.seconds : 77) << c.text;
  }
  // The date SEARCH BEFORE takes, by UTC, across a leap day and before 1970.
  EXPECT_EQ(SearchDate(0), "1-Jan-1970");
  EXPECT_EQ(SearchDate(1835481599), "29-Feb-2028");
  EXPECT_EQ(SearchDate(1835481600), "1-Mar-2028");
  EXPECT_EQ(SearchDate(-1), "31-Dec-1969");
}

}  // namespace
}  // namespace mailbox
