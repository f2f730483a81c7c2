#include "connector/result_messages.h"
#include "driver/driver.h"
#include "log/trace_log.h"

void CViaEXCHOL::ReportConnectorResult(int code) {
  const std::optional<std::string> message = connector::MessageForResult(code);
  if (!message) return;
  WriteTraceLine(*message);  // the trace line always comes first
  WriteErrorLog(*message);
}
