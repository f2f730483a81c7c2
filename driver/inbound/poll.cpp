// The service's poll: one mail per call, converted into the driver's record
// and then deleted from the mailbox, or moved to badmail.
#include "connector/codec.h"
#include "connector/result_messages.h"
#include "driver/driver.h"
#include "driver/log/trace_log.h"
#include "driver/state.h"
#include "platform/codepage.h"

namespace {

constexpr char kNoMore[] = "No more messages to process, returning from GetNextMessage()";
constexpr char kNotMoved[] = "Message not moved to Exchange badmail, it stays and is tried again: ";

// A move to badmail that failed leaves the mail where it was, to be tried
// again, and the logs say so and why. The table's own line says it for the
// codes that name the move (the folder, the move); for any other failure a
// line of ours carries the table's reason. A mail that is gone (4) is
// reported only where the caller always reported it.
void ReportMove(CViaEXCHOL& driver, int32_t code, bool report_gone) {
  if (code == connector::kOk) return;
  if (code == connector::kBadMessageId) {
    if (report_gone) driver.ReportConnectorResult(code);
    return;
  }
  if (code == connector::kBadmailFolderFailed || code == connector::kMoveFailed) {
    driver.ReportConnectorResult(code);
    return;
  }
  const std::string line =
      kNotMoved + connector::MessageForResult(code).value_or("Unknown error from Exchange Online");
  WriteTraceLine(line);
  driver.WriteErrorLog(line);
}

int PollOnce(CViaEXCHOL& driver) {
  WriteTraceLine("GetNextMessage");
  // A driver object made without a record, or a process whose start-up never
  // created a connector, has nothing to poll with; the mail stays put.
  if (!g_driver.Connector) {
    WriteTraceLine("No connector to Exchange Online, returning from GetNextMessage()");
    return 0;
  }
  if (!driver.Message) {
    WriteTraceLine("No message record to fill, returning from GetNextMessage()");
    return 0;
  }

  platform::SafeArray message;
  g_driver.Connector->ReceiveMessage(message.Put());  // only the array counts
  if (!message) return 0;

  connector::InboundMail mail;
  if (!connector::DecodeInbound(message.get(), &mail)) {
    // Nothing in it can be trusted to name a mail, so none is deleted or moved.
    WriteTraceLine("Received message array is malformed; nothing deleted or moved");
    driver.ReportConnectorResult(connector::kUnknownError);
    return 0;
  }

  const int status = connector::StatusCode(mail.status);
  const platform::Bstr id = platform::Bstr::FromUtf16(mail.message_id);
  int32_t code = 0;
  int result = 0;
  if (status == static_cast<int>(connector::Status::kMail)) {
    if (driver.GetTheMessage(mail)) {
      WriteTraceLine("Deleting received message with ID:");
      WriteTraceLine(platform::WideToAnsi(mail.message_id));
      g_driver.Connector->DeleteMessage(id.get(), &code);
      driver.ReportConnectorResult(code);
      result = 1;  // the fax message is built whatever the deletion gave
    } else {
      g_driver.Connector->MoveToBadmail(id.get(), &code);
      ReportMove(driver, code, true);
    }
  } else if (status == static_cast<int>(connector::Status::kNoMail) ||
             status == static_cast<int>(connector::Status::kNoMailToo)) {
    WriteTraceLine(kNoMore);
  } else {
    driver.ReportConnectorResult(status);
    WriteTraceLine("There was an error in getting a message. Error code:");
    WriteTraceLine(platform::WideToAnsi(mail.status));
    if (status == static_cast<int>(connector::Status::kCorrupt)) {
      g_driver.Connector->MoveToBadmail(id.get(), &code);
      ReportMove(driver, code, false);
    }
    WriteTraceLine(kNoMore);
  }
  return result;
}

}  // namespace

int CViaEXCHOL::GetNextMessage() {
  try {
    return PollOnce(*this);
  } catch (...) {
    return 0;  // nothing may cross into the service
  }
}
