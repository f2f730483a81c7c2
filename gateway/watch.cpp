/*
 * Reports the gateway's activity as journal lines on standard error, and relays new lines from the
 * driver's error log as failures. WatchJournal keeps read_, the byte offset in the error log up to
 * which lines have already been reported. The constructor and MarkRead move read_ to the log's
 * current size without printing anything. Failures prints the complete lines past read_ and then
 * moves it past the last newline.
 */
#include "gateway/watch.h"

#include <csignal>
#include <cstdio>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/journal.h"

namespace gateway {

WatchJournal::WatchJournal(std::string error_log) : error_log_(std::move(error_log)) {
  // FileSize is negative when the log is missing, so the offset starts at 0 and a log created
  // later is read from its beginning.
  read_ = std::max<int64_t>(platform::FileSize(error_log_), 0);
}

void WatchJournal::TookIn(const CMessage& record) {
  const size_t recipients = record.Recipients.size();
  const size_t files = record.Files.size();
  std::fprintf(stderr,
               "%smailgate: took in fax message \"%s\" from %s for %zu recipient%s, %zu file%s\n",
               platform::JournalPrefix(platform::Priority::kInfo),
               platform::AnsiToUtf8(record.Subject).c_str(),
               platform::AnsiToUtf8(record.Sender.FromLine).c_str(), recipients,
               recipients == 1 ? "" : "s", files, files == 1 ? "" : "s");
}

void WatchJournal::MarkRead() {
  const int64_t size = platform::FileSize(error_log_);
  if (size >= 0) read_ = size;
}

void WatchJournal::Failures() {
  const int64_t size = platform::FileSize(error_log_);
  if (size < 0) return;
  if (size < read_) read_ = 0;
  if (size == read_) return;
  platform::File file =
      platform::File::Open(error_log_, platform::File::Mode::kRead, platform::File::Share::kShared);
  std::string text;
  if (!file.IsOpen() || !file.ReadToEnd(&text)) return;
  // The file may have been cut between the size check and the read.
  if (static_cast<int64_t>(text.size()) < read_) read_ = 0;
  // Only whole lines; a line being written is read next time.
  const size_t end = text.rfind('\n');
  // With no newline past read_, nothing is complete yet and read_ stays where it is.
  if (end == std::string::npos || end < static_cast<size_t>(read_)) return;
  size_t pos = static_cast<size_t>(read_);
  while (pos <= end) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      std::fprintf(stderr, "%smailgate: failure: %s\n",
                   platform::JournalPrefix(platform::Priority::kError),
                   platform::AnsiToUtf8(line).c_str());
    }
    pos = eol + 1;
  }
  // For example, with read_ 0 and text "a\nb\npart", end is 3, "a" and "b" are printed, read_
  // becomes 4, and "part" waits for its newline.
  read_ = static_cast<int64_t>(end + 1);
}

void WatchJournal::Stopping(int signal) {
  // Any signal other than SIGINT is named SIGTERM.
  std::fprintf(stderr, "%smailgate: stopping on %s\n",
               platform::JournalPrefix(platform::Priority::kInfo),
               signal == SIGINT ? "SIGINT" : "SIGTERM");
}

}  // namespace gateway
