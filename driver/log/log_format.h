// The layouts of the trace log's and the error log's lines.
//
//   trace: "14-02-19 09:05:03 - Initialising .NET DLL" + CR LF
//   error: "14-02-19 09:05:03  STMAIL     - (E) - " + text + CR LF
// Both stamp local time with a two-digit year, so the stamp never grows
// and the texts of an error log start in one column (the part in front of
// a text is always 38 characters), which is how people read these logs.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace logs {

// "YY-MM-DD hh:mm:ss - " + text + CR LF. The trace log is read on Windows
// desks too, so an LF inside the text becomes CR LF like the rest.
std::string TraceLine(const std::tm& when, std::string_view text);

// The error line's characters without its CR LF, or nothing when the
// service's error log would not take it: it drops lines of 5 characters or
// fewer and lines of 256 or more (a text of more than 217 characters), and
// a line it drops silently is worse than one this driver knowingly skips.
std::optional<std::string> ErrorLine(const std::tm& when, std::string_view text);

// The trace switch: "ON", "TRUE" or "1", ignoring case. The value is
// compared whole after the settings reader's 19-character bound, so a
// longer value never turns tracing on by its first characters.
bool TraceSwitchOn(std::string_view value);

}  // namespace logs
