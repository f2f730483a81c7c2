// The service's poll: one mail per call, converted into the driver's record
// and then deleted from the mailbox, or moved to badmail.
#include "driver/driver.h"
#include "driver/state.h"
#include "inbound/message_array.h"
#include "inbound/text_int.h"
#include "log/trace_log.h"
#include "platform/codepage.h"

namespace {

constexpr char kNoMore[] = "No more messages to process, returning from GetNextMessage()";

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

  int32_t upper = -1;
  if (!inbound::HasInboundShape(message.get(), &upper)) {
    // Nothing in it can be trusted to name a mail, so none is deleted or moved.
    WriteTraceLine("Received message array is malformed; nothing deleted or moved");
    driver.ReportConnectorResult(-1);
    return 0;
  }

  const std::string status_text = inbound::ElementText(message.get(), 14);
  const int status = inbound::ReadInt(status_text);
  int32_t code = 0;
  int result = 0;
  if (status == 0) {
    if (driver.GetTheMessage(message.get())) {
      platform::Bstr id = inbound::ElementBstr(message.get(), 15);
      WriteTraceLine("Deleting received message with ID:");
      WriteTraceLine(platform::WideToAnsi(id.view()));
      g_driver.Connector->DeleteMessage(id.get(), &code);
      driver.ReportConnectorResult(code);
      result = 1;  // the fax message is built whatever the deletion gave
    } else {
      platform::Bstr id = inbound::ElementBstr(message.get(), 15);
      g_driver.Connector->MoveToBadmail(id.get(), &code);
      driver.ReportConnectorResult(code);
    }
  } else if (status == 10 || status == 14) {
    WriteTraceLine(kNoMore);
  } else {
    driver.ReportConnectorResult(status);
    WriteTraceLine("There was an error in getting a message. Error code:");
    WriteTraceLine(status_text);
    if (status == 3) {
      platform::Bstr id = inbound::ElementBstr(message.get(), 15);
      g_driver.Connector->MoveToBadmail(id.get(), &code);  // not reported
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
