// The message reported for every connector result code.
#include "connector/result_messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

std::string Show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "(nothing)"; }

TEST(ResultMessagesTest, EveryCode) {
  const std::string unknown = "Unknown error from Exchange Online";
  const std::string connection =
      "Connection to Exchange Online failed. Run Corvane Configuration and Test Connection";
  struct Row {
    int32_t code;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {0, std::nullopt},
      {10, std::nullopt},
      {14, std::nullopt},
      {-5, unknown},
      {-4, unknown},
      {-3, connection},
      {-2, connection},
      {-1, unknown},
      {1, "Connection to Exchange Online failed. Check credentials and connectivity to Exchange."},
      {2, "Exchange Credentials not set. Please set username and password in configuration."},
      {3, "Corrupted message, or fax recipient not valid. Message moved to Exchange badmail."},
      {4, "Corrupted message (invalid Email identifier). Message moved to Exchange badmail."},
      {5, "Failed to create badmail folder in Exchange mailbox. Check permissions."},
      {6, "Unable to search Exchange Online mail folder. Check permissions."},
      {7, "Unable to delete message from Exchange mailbox. Check permissions."},
      {8, "Unable to move message from Exchange mailbox. Check permissions."},
      {9, "Unable to search Exchange inbox folder. Check permissions."},
      {11, "Failed to create mail message. Check permissions"},
      {12, "Failed to send mail message to recipient. Check permissions"},
      {13, "Exchange Online output directory is missing. Please reconfigure Exchange Online"},
      {-6, unknown},
      {15, unknown},
      {1000, unknown},
      {INT32_MIN, unknown},
      {INT32_MAX, unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("code " + std::to_string(row.code));
    const std::optional<std::string> got = connector::MessageForResult(row.code);
    EXPECT_TRUE(got == row.want) << "got " << Show(got) << ", want " << Show(row.want);
  }
}

}  // namespace
