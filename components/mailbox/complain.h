// The one way the mailbox connector explains a problem: one line on
// standard error for the person running the gateway. The connector tells
// what its parts' results and notes say (result.h); mime/ tells its own
// few. Callers pass paths, setting names, libraries' fixed texts and
// servers' texts as they come; never a secret. Complain makes every line
// fit for a terminal and a log (ComplaintText), so no caller cleans a
// server's text itself.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/journal.h"

namespace mailbox {

// What is told, process-wide; the README lists it with the rest of the
// little the component keeps for the process (its connectors' parts keep
// everything else). It is reached only on the service's thread, which makes
// every call of the connector, so it has no lock.
struct Telling {
  // TellOnce objects alive: while any lives, a line told before in this
  // process is not told again.
  int once_depth = 0;
  // The lines told while a TellOnce lived. A host that makes a driver
  // object per poll runs a failed start-up's connection test with each,
  // and would repeat its reason at every poll.
  std::set<std::string> told;
  // While set, lines are kept here instead of told: the connector holds
  // back what a call says while its server is known to be lost, and tells
  // it (TellNow) only when the call's outcome is news (mailbox_connector.cpp).
  std::vector<std::string>* held = nullptr;
};

inline Telling& TheTelling() {
  static Telling telling;
  return telling;
}

// While one lives, an explanation already told in this process is not told
// again.
class TellOnce {
 public:
  TellOnce() { ++TheTelling().once_depth; }
  ~TellOnce() { --TheTelling().once_depth; }
  TellOnce(const TellOnce&) = delete;
  TellOnce& operator=(const TellOnce&) = delete;
};

// The most bytes of an explanation that are written; a server may send
// a text of any length.
constexpr size_t kMaxComplaint = 1000;

// The length a UTF-8 lead byte announces; 0 for a byte that leads none.
inline size_t Utf8LengthOf(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a continuation byte, or an overlong lead
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF5 ? 4 : 0;
}

// The length of the UTF-8 character at the start of `text` and its code
// point; 0 bytes for anything that is no whole, shortest, non-surrogate
// character up to U+10FFFF.
inline size_t Utf8CharacterAt(std::string_view text, uint32_t* code) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  const size_t length = Utf8LengthOf(lead);
  *code = length > 1 ? lead & (0xFFu >> (length + 1)) : lead;
  if (length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (next & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = *code >= 0xD800 && *code <= 0xDFFF;
  return *code < kLeast[length] || *code > 0x10FFFF || surrogate ? 0 : length;
}

// `what` as one line that a terminal or a log shows as it is: tab, CR and LF
// become blanks; every other control character (C0, DEL, and U+0080 to
// U+009F, which terminals take as escapes too) and every byte that is no
// part of a UTF-8 character become '?'; a text longer than kMaxComplaint
// bytes is cut between characters and ends in "...".
//   "NO [AUTH]\r\n"         -> "NO [AUTH]  "
//   "\x1B]0;owned\x07x"     -> "?]0;owned?x"
//   "\xC2\x9B" "31m"        -> "?31m"        (the C1 escape, in UTF-8)
//   "caf\xE9 Gr\xC3\xBC\xC3\x9F" "e" -> "caf? Grüße"
inline std::string ComplaintText(std::string_view what) {
  std::string out;
  out.reserve(std::min(what.size(), kMaxComplaint) + 3);
  for (size_t i = 0; i < what.size();) {
    uint32_t code = 0;
    const size_t length = Utf8CharacterAt(what.substr(i), &code);
    std::string_view piece = length ? what.substr(i, length) : std::string_view("?");
    if (length && (code < 0x20 || (code >= 0x7F && code <= 0x9F))) {
      piece = code == '\t' || code == '\r' || code == '\n' ? " " : "?";
    }
    if (out.size() + piece.size() > kMaxComplaint) return out + "...";
    out.append(piece);
    i += length ? length : 1;
  }
  return out;
}

// An explanation is a failure to the journal (platform/journal.h).
inline void TellNow(const std::string& what) {
  std::fprintf(stderr, "%smailbox connector: %s\n",
               platform::JournalPrefix(platform::Priority::kError), what.c_str());
}

// A warning of what will fail unless it is mended: told at once, never held
// back or told once only (its caller decides how often).
inline void Warn(const std::string& what) {
  std::fprintf(stderr, "%smailbox connector: %s\n",
               platform::JournalPrefix(platform::Priority::kWarning), ComplaintText(what).c_str());
}

inline void Complain(const std::string& what) {
  Telling& telling = TheTelling();
  const std::string line = ComplaintText(what);
  if (telling.once_depth > 0 && !telling.told.insert(line).second) return;
  if (telling.held) {
    telling.held->push_back(line);
    return;
  }
  TellNow(line);
}

// For a system call that failed just now: the line ends with the system's
// reason.
inline void ComplainOfCall(const std::string& what, int error = errno) {
  Complain(what + ": " + platform::ErrorText(error));
}

}  // namespace mailbox
