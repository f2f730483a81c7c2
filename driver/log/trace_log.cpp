#include "driver/log/trace_log.h"

#include "driver/log/log_format.h"
#include "driver/state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"

void ConfigureTraceLog(std::string file_name) {
  const std::string value =
      platform::GetProfileString("ExchangeOnline", "TraceLog", "OFF", 20, "Data\\DRIVER.INI");
  if (logs::TraceSwitchOn(value)) {
    g_driver.TraceFilePath = "Data\\" + file_name;
    g_driver.TraceEnabled = true;
  } else {
    g_driver.TraceEnabled = false;
  }
}

void WriteTraceLine(std::string text) {
  if (!g_driver.TraceEnabled) return;
  try {
    const std::string line = logs::TraceLine(platform::LocalNow(), text);
    platform::File f =
        platform::File::Open(g_driver.TraceFilePath, platform::File::Mode::kAppendCreate,
                             platform::File::Share::kShared);
    if (f.IsOpen()) f.Write(line);
  } catch (...) {
    // A line that cannot be built (no memory) is dropped like one that
    // cannot be written; the log must never fail its caller.
  }
}
