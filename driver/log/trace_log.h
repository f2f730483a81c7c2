// The driver's trace log: "Data\$28eo32.log" while the settings switch it on.
#pragma once

#include <string>

// Reads the switch ("TraceLog" of section "ExchangeOnline" in
// "Data\DRIVER.INI") and, when it is on, points the trace log at
// "Data\" + file_name.
void ConfigureTraceLog(std::string file_name);

// Appends one stamped line while tracing is on; the file is opened and
// closed around the line, and a line that cannot be written is dropped.
void WriteTraceLine(std::string text);
