// The IMAP store's kept first sightings of other gateways' claims: written
// and read back whole, and every text that is not the whole of one refused.
#include "components/mailbox/stores/claims_seen.h"

#include <gtest/gtest.h>

namespace mailbox {
namespace {

TEST(ClaimsSeenTest, WrittenTextReadsBackTheSame) {
  const ClaimsSeen seen{"imap fax@example.com imaps://mail.example.com/INBOX",
                        {{"Claims/b\t1767225600\t42", 1767225660},
                         {"Claims/B&APw-ro\t7\t1", 0},
                         {"Claims/locks/1767225600-43", 1767225662}}};
  ClaimsSeen read;
  ASSERT_TRUE(ParseClaimsSeen(FormatClaimsSeen(seen), &read));
  EXPECT_EQ(read, seen);
  const ClaimsSeen none{"m", {}};
  ASSERT_TRUE(ParseClaimsSeen(FormatClaimsSeen(none), &read));
  EXPECT_EQ(read, none);
}

TEST(ClaimsSeenTest, TextThatIsNotWholeIsRefused) {
  const char* bad[] = {
      "",
      R"({"mailbox": "m", "seen": [["k", 1]])",
      R"({"mailbox": "m"})",
      R"({"seen": []})",
      R"({"mailbox": "", "seen": []})",
      R"({"mailbox": 7, "seen": []})",
      R"({"mailbox": "m", "seen": {}})",
      R"({"mailbox": "m", "seen": [["k"]]})",
      R"({"mailbox": "m", "seen": [["k", 1, 2]]})",
      R"({"mailbox": "m", "seen": [["", 1]]})",
      R"({"mailbox": "m", "seen": [[1, 1]]})",
      R"({"mailbox": "m", "seen": [["k", "1"]]})",
      R"({"mailbox": "m", "seen": [["k", 1.5]]})",
      R"({"mailbox": "m", "seen": [["k", -1]]})",
      R"({"mailbox": "m", "seen": [["k", 18446744073709551615]]})",
      R"(["m", []])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ClaimsSeen seen{"left", {{"over", 1}}};
    EXPECT_FALSE(ParseClaimsSeen(text, &seen));
    EXPECT_EQ(seen, ClaimsSeen()) << "got a half-read file, want nothing";
  }
}

}  // namespace
}  // namespace mailbox
