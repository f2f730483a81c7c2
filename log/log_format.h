// The layouts of the trace log's and the error log's lines.
//
//   trace: "14-02-19 09:05:03 - Initialising .NET DLL" + CR LF
//   error: "14-02-19 09:05:03  STMAIL     - (E) - " + text + CR LF
// Both stamp the year modulo 100, month, day, hour, minute and second, two
// digits each, in local time. The part of an error line in front of its text
// is always 38 characters.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace logs {

// "YY-MM-DD hh:mm:ss - " + text, with every LF turned into CR LF as a
// text-mode stream writes it, and a final CR LF.
std::string TraceLine(const std::tm& when, std::string_view text);

// The error line's characters without its CR LF, or nothing when the line
// falls outside the window the service accepts: 5 characters or fewer, or
// 256 or more (a text of more than 217 characters).
std::optional<std::string> ErrorLine(const std::tm& when, std::string_view text);

// The trace switch: "ON", "TRUE" or "1", ignoring case; the value is compared
// whole, after being cut to 19 characters.
bool TraceSwitchOn(std::string_view value);

}  // namespace logs
