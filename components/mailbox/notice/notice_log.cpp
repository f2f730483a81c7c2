#include "components/mailbox/notice/notice_log.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "components/mailbox/durable_file.h"
#include "components/mailbox/mailbox_text.h"
#include "platform/files.h"

namespace mailbox {
namespace {

bool Writable(const SentNotice& n) {
  return !n.to.empty() && n.to.find_first_of(" \t\r\n") == std::string::npos;
}

// A whole number of seconds, digits only; false for anything else.
bool ReadSeconds(std::string_view text, int64_t* seconds) {
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *seconds = value;
  return true;
}

}  // namespace

std::string FormatNoticeLog(const std::vector<SentNotice>& sent) {
  std::string text;
  for (const SentNotice& n : sent) {
    if (!Writable(n)) continue;
    text += std::to_string(n.at) + "\t" + n.to + "\n";
  }
  return text;
}

std::vector<SentNotice> ParseNoticeLog(std::string_view text) {
  std::vector<SentNotice> sent;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;  // cut short: not a whole entry
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    SentNotice n;
    n.to = std::string(line.substr(tab + 1));
    if (!ReadSeconds(line.substr(0, tab), &n.at) || !Writable(n)) continue;
    sent.push_back(std::move(n));
  }
  return sent;
}

int NoticesWithin(const std::vector<SentNotice>& sent, std::string_view to, int64_t now) {
  const std::string wanted = LowerAscii(to);
  int count = 0;
  for (const SentNotice& n : sent) {
    if (n.at > now - kNoticeSpan && n.at <= now && LowerAscii(n.to) == wanted) ++count;
  }
  return count;
}

std::vector<SentNotice> StillCounting(const std::vector<SentNotice>& sent, int64_t now) {
  std::vector<SentNotice> kept;
  for (const SentNotice& n : sent) {
    if (n.at > now - kNoticeSpan && n.at <= now) kept.push_back(n);
  }
  return kept;
}

bool ReadNoticeLog(const std::string& path, std::vector<SentNotice>* sent) {
  sent->clear();
  std::string text;
  if (!platform::ReadWholeFile(path, &text)) return errno == ENOENT;
  *sent = ParseNoticeLog(text);
  return true;
}

bool WriteNoticeLog(const std::string& path, const std::vector<SentNotice>& sent,
                    std::string* what) {
  return ReplaceFileWhole(path, FormatNoticeLog(sent), what);
}

platform::File LockNoticeLog(const std::string& path) {
  constexpr int kTries = 100;
  for (int i = 0;; ++i) {
    platform::File lock = platform::File::Open(path, platform::File::Mode::kAppendCreate,
                                               platform::File::Share::kExclusive);
    if (lock.IsOpen() || errno != EWOULDBLOCK || i + 1 == kTries) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mailbox
