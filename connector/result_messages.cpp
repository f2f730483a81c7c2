#include "connector/result_messages.h"

namespace connector {

std::optional<std::string> MessageForResult(int32_t code) {
  static const char kUnknown[] = "Unknown error from Exchange Online";
  static const char kConnectionFailed[] =
      "Connection to Exchange Online failed. Run Corvane Configuration and Test Connection";
  switch (code) {
    case 0:
    case 10:
    case 14:
      return std::nullopt;
    case -5:
    case -4:
    case -1:
      return kUnknown;
    case -3:
    case -2:
      return kConnectionFailed;
    case 1:
      return "Connection to Exchange Online failed. Check credentials and connectivity to "
             "Exchange.";
    case 2:
      return "Exchange Credentials not set. Please set username and password in configuration.";
    case 3:
      return "Corrupted message, or fax recipient not valid. Message moved to Exchange badmail.";
    case 4:
      return "Corrupted message (invalid Email identifier). Message moved to Exchange badmail.";
    case 5:
      return "Failed to create badmail folder in Exchange mailbox. Check permissions.";
    case 6:
      return "Unable to search Exchange Online mail folder. Check permissions.";
    case 7:
      return "Unable to delete message from Exchange mailbox. Check permissions.";
    case 8:
      return "Unable to move message from Exchange mailbox. Check permissions.";
    case 9:
      return "Unable to search Exchange inbox folder. Check permissions.";
    case 11:
      return "Failed to create mail message. Check permissions";
    case 12:
      return "Failed to send mail message to recipient. Check permissions";
    case 13:
      return "Exchange Online output directory is missing. Please reconfigure Exchange Online";
    default:
      return kUnknown;
  }
}

}  // namespace connector
