// The notices tried in the last hour, so that no sender gets more than
// NotifyPerHour of them however often the gateway is started: a small file
// in the output directory, replaced whole at every change (durable_file.h),
// one line per notice: the second it was tried (since 1970), a tab, the
// address it went to. Gateways sharing the output directory read and write
// it under the lock of a file beside it (LockNoticeLog), so two of them
// cannot both take the last notice of the hour.
//   "1767225600\tanna@example.org\n"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace mailbox {

// The file's name in the output directory: with a blank, which no folder
// the connector makes for a mail has.
inline constexpr char kNoticeLogName[] = "notices sent.txt";
// The file whose lock is held while the log is read and written; never
// replaced, so every gateway locks the same file.
inline constexpr char kNoticeLockName[] = "notices sent.lock";

// How long a notice counts against its sender.
inline constexpr int64_t kNoticeSpan = 3600;

struct SentNotice {
  int64_t at = 0;  // seconds since 1970
  std::string to;  // as sent; counted ignoring the case of ASCII letters
  bool operator==(const SentNotice& o) const { return at == o.at && to == o.to; }
};

// The file's text; an entry whose address is empty or holds a blank, a tab
// or a line end is left out (no address a notice goes to has one).
std::string FormatNoticeLog(const std::vector<SentNotice>& sent);

// The entries of a file's text, in order. A line that is no whole entry is
// skipped: a last line without its line end, a time that is no number, an
// empty address.
//   "5\ta@b\n"   -> {5, "a@b"}
//   "5\ta@b"     -> {}             (cut short)
//   "x\ta@b\n"   -> {}
//   "5\t\n"      -> {}
std::vector<SentNotice> ParseNoticeLog(std::string_view text);

// The notices to `to` (ignoring case) that went after now - kNoticeSpan and
// not after now:  {{100, "A@b"}, {3000, "a@b"}, {3000, "c@d"}}, "a@B", now 3700 -> 1.
int NoticesWithin(const std::vector<SentNotice>& sent, std::string_view to, int64_t now);

// The entries that still count at `now`; older ones, and ones from a clock
// that was ahead, go.
std::vector<SentNotice> StillCounting(const std::vector<SentNotice>& sent, int64_t now);

// Reads the file at `path`; a missing file is an empty log. False (errno
// set) when it cannot be read; *sent is then empty.
bool ReadNoticeLog(const std::string& path, std::vector<SentNotice>* sent);

// Replaces the file at `path` with `sent`, durably; an empty list removes
// it. False (errno set, *what naming the step) when a step failed.
bool WriteNoticeLog(const std::string& path, const std::vector<SentNotice>& sent,
                    std::string* what);

// The lock file at `path` opened and locked, waiting while another process
// holds it (a couple of seconds at most: the holder only reads and writes
// the log). Closed, with errno set, when it cannot be had.
platform::File LockNoticeLog(const std::string& path);

}  // namespace mailbox
