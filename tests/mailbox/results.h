// Results of the mailbox connector's parts in tests: compared with a
// result code as the code alone, printed with their reason, so a failure
// reads "got 1 (IMAP ...: cannot connect: ...), want 0"; and a part's
// words (the result's reason and the notes it left) as one text.
#pragma once

#include <ostream>
#include <string>

#include "components/mailbox/result.h"

namespace mailbox {

inline bool operator==(const Result& result, int32_t code) { return result.code == code; }
inline bool operator!=(const Result& result, int32_t code) { return result.code != code; }
inline std::ostream& operator<<(std::ostream& out, const Result& result) {
  return out << result.code << (result.reason.empty() ? "" : " (" + result.Text() + ")");
}

// The notes the parts left, one a line, then the result's reason.
inline std::string Said(const Result& result, Notes* notes) {
  std::string text;
  if (notes) {
    for (const std::string& line : notes->Take()) text += line + "\n";
  }
  if (!result.reason.empty()) text += result.Text() + "\n";
  return text;
}

}  // namespace mailbox
