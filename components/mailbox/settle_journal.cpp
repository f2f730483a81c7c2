#include "components/mailbox/settle_journal.h"

#include <cerrno>

#include "components/mailbox/durable_file.h"
#include "platform/files.h"

namespace mailbox {
namespace {

constexpr char kDeleteWord[] = "delete";
constexpr char kBadmailWord[] = "badmail";

bool Writable(const UnsettledMail& m) {
  return !m.mailbox.empty() && !m.id.empty() &&
         m.mailbox.find_first_of("\r\n") == std::string::npos &&
         m.id.find_first_of("\t\r\n") == std::string::npos;
}

}  // namespace

std::string FormatSettleJournal(const std::vector<UnsettledMail>& mail) {
  std::string text;
  for (const UnsettledMail& m : mail) {
    if (!Writable(m)) continue;
    text += m.how == Settling::kDelete ? kDeleteWord : kBadmailWord;
    text += '\t';
    text += m.mailbox;
    text += '\t';
    text += m.id;
    text += '\n';
  }
  return text;
}

std::vector<UnsettledMail> ParseSettleJournal(std::string_view text) {
  std::vector<UnsettledMail> mail;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;  // cut short: not a whole entry
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find('\t');
    const size_t last = line.rfind('\t');
    if (first == std::string_view::npos || first == last) continue;
    const std::string_view word = line.substr(0, first);
    UnsettledMail m;
    if (word == kDeleteWord) {
      m.how = Settling::kDelete;
    } else if (word == kBadmailWord) {
      m.how = Settling::kBadmail;
    } else {
      continue;
    }
    m.mailbox = std::string(line.substr(first + 1, last - first - 1));
    m.id = std::string(line.substr(last + 1));
    if (m.mailbox.empty() || m.id.empty()) continue;
    mail.push_back(std::move(m));
  }
  return mail;
}

bool ReadSettleJournal(const std::string& path, std::vector<UnsettledMail>* mail) {
  mail->clear();
  std::string text;
  if (!platform::ReadWholeFile(path, &text)) return errno == ENOENT;
  *mail = ParseSettleJournal(text);
  return true;
}

bool WriteSettleJournal(const std::string& path, const std::vector<UnsettledMail>& mail,
                        std::string* what) {
  return ReplaceFileWhole(path, FormatSettleJournal(mail), what);
}

}  // namespace mailbox
