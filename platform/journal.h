// The priority a line on standard error carries when standard error is the
// journal's stream, so that `journalctl -p warning` picks out the failures.
// The service manager says so by JOURNAL_STREAM, "DEVICE:INODE" of the
// stream it connected; a line may then begin with "<N>", N a syslog
// priority. On a terminal or in a file the lines stay as they are.
#pragma once

#include <string_view>

namespace platform {

enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// "<3>", "<4>" or "<6>" while standard error is the journal's stream, else
// "". Decided once per process.
const char* JournalPrefix(Priority priority);

// Whether a JOURNAL_STREAM value names this device and inode:
//   ("8:1234", 8, 1234) -> true;  ("8:1235", 8, 1234), ("", ...), ("8:", ...) -> false
bool NamesStream(std::string_view journal_stream, unsigned long long device,
                 unsigned long long inode);

}  // namespace platform
