// The service's error log, one line per failure the connector reports.
#include "driver/driver.h"
#include "driver/log/log_format.h"
#include "platform/clock.h"
#include "platform/files.h"

void CViaEXCHOL::WriteErrorLog(std::string text) {
  try {
    const std::optional<std::string> line = logs::ErrorLine(platform::LocalNow(), text);
    if (!line || ErrorLogPath.empty()) return;
    // Exclusive, as the service's other writers open it: while someone else
    // holds the file this line is lost rather than interleaved.
    platform::File f = platform::File::Open(ErrorLogPath, platform::File::Mode::kAppendCreate,
                                            platform::File::Share::kExclusive);
    if (!f.IsOpen()) return;
    f.SeekToEnd();
    if (f.Write(*line)) f.Write("\r\n");
  } catch (...) {
    // Dropped, as a line the file refuses is.
  }
}
