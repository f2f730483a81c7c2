// The one way the mailbox connector's parts explain a problem: one line on
// standard error for the person running the gateway. Callers pass paths,
// setting names, libraries' fixed texts and servers' texts as they come;
// never a secret. Complain makes every line fit for a terminal and a log
// (ComplaintText), so no caller cleans a server's text itself.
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

namespace mailbox {

// While one lives, an explanation already told in this process is not told
// again: a host that makes a driver object per poll runs a failed start-up's
// connection test with each, and would repeat its reason at every poll.
// (The connector's calls all come on the service's thread.)
class TellOnce {
 public:
  TellOnce() { ++Depth(); }
  ~TellOnce() { --Depth(); }
  TellOnce(const TellOnce&) = delete;
  TellOnce& operator=(const TellOnce&) = delete;
  static int& Depth() {
    static int depth = 0;
    return depth;
  }
};

// The most bytes of an explanation that are written; a server may send
// a text of any length.
constexpr size_t kMaxComplaint = 1000;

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
    const unsigned char lead = static_cast<unsigned char>(what[i]);
    // The character at i: its length and code point, 0 bytes when it is none.
    size_t length = lead < 0x80                   ? 1
                    : lead >= 0xC2 && lead < 0xE0 ? 2
                    : lead >= 0xE0 && lead < 0xF0 ? 3
                    : lead >= 0xF0 && lead < 0xF5 ? 4
                                                  : 0;
    uint32_t code = length > 1 ? lead & (0xFFu >> (length + 1)) : lead;
    if (i + length > what.size()) length = 0;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(what[i + k]);
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      length = 0;  // an overlong form, a surrogate, beyond Unicode
    }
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

// While set, explanations are kept here instead of told: the connector holds
// back what a call says while its server is known to be lost, and tells it
// (TellNow) only when the call's outcome is news (mailbox_connector.cpp).
inline std::vector<std::string>*& HeldComplaints() {
  static std::vector<std::string>* held = nullptr;
  return held;
}

inline void TellNow(const std::string& what) {
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

inline void Complain(const std::string& what) {
  static std::set<std::string> told;
  const std::string line = ComplaintText(what);
  if (TellOnce::Depth() > 0 && !told.insert(line).second) return;
  if (std::vector<std::string>* held = HeldComplaints()) {
    held->push_back(line);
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
