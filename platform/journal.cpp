#include "platform/journal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// A decimal number that fills `text` whole.
bool Whole(std::string_view text, unsigned long long* value) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  *value = v;
  return true;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st;
  if (!stream || fstat(2, &st) != 0) return false;
  return NamesStream(stream, static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

bool NamesStream(std::string_view journal_stream, unsigned long long device,
                 unsigned long long inode) {
  const size_t colon = journal_stream.find(':');
  unsigned long long d = 0, i = 0;
  return colon != std::string_view::npos && Whole(journal_stream.substr(0, colon), &d) &&
         Whole(journal_stream.substr(colon + 1), &i) && d == device && i == inode;
}

const char* JournalPrefix(Priority priority) {
  static const bool journal = StderrIsJournal();
  if (!journal) return "";
  switch (priority) {
    case Priority::kError:
      return "<3>";
    case Priority::kWarning:
      return "<4>";
    case Priority::kInfo:
      return "<6>";
  }
  return "";
}

}  // namespace platform
