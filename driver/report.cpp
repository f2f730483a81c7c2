#include "connector/result_messages.h"
#include "driver/driver.h"
#include "driver/log/trace_log.h"

void CViaEXCHOL::ReportConnectorResult(int code) {
  const std::optional<std::string> message = connector::MessageForResult(code);
  if (!message) return;
  // Trace first: someone reading the trace sees the failure in its place
  // among the steps that led to it, even when the error log is full or
  // cannot be written.
  WriteTraceLine(*message);
  WriteErrorLog(*message);
}
