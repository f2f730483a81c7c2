// Readers of what an IMAP server says about UIDs and about itself, each a
// pure function over one line's text: UID sets, the COPYUID answer of
// UIDPLUS (RFC 4315) that a UID MOVE (RFC 6851) or UID COPY gives, the
// untagged counts of the selected folder, and the throttling answer of
// Exchange Online. No I/O, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailbox {

// A UID set as ranges, each lo <= hi, in the order the text names them
// (a range written backwards, "9:7", is the range 7 to 9). Strict: a UID
// is 1 to 4294967295, "*" is refused, and nothing else may follow.
//   "7"        -> {7,7}
//   "3:5,9"    -> {3,5}, {9,9}
//   "9:7"      -> {7,9}
//   "", "0", "3,", "3::5", "a", "*", "4294967296" -> false
using UidRanges = std::vector<std::pair<uint32_t, uint32_t>>;
bool ParseUidSet(std::string_view text, UidRanges* out);

// The COPYUID response code of a line, tagged or untagged:
//   "* OK [COPYUID 38505 304,319:320 3956:3958] Done"
//   "g7 OK [COPYUID 38505 7 42] Moved UIDs."
// The destination folder's UIDVALIDITY and the two sets, whose UIDs pair
// up in order (the n-th of `from` became the n-th of `to`). False for a
// line without one, or with one that does not hold together (sets of
// different sizes, a validity that is no number).
struct CopyUid {
  uint32_t validity = 0;
  UidRanges from, to;
};
bool FindCopyUid(std::string_view line, CopyUid* out);

// The UID `uid` became in the destination, by the pairing above; 0 when
// the answer does not name it (it was not copied or moved by this command).
uint32_t CopiedTo(const CopyUid& copy, uint32_t uid);

// "* 23 EXISTS" -> 23 (also RECENT with `word` "RECENT"); false for any
// other line.
bool UntaggedCount(std::string_view line, std::string_view word, uint64_t* count);

// "[UIDNEXT 4]" or "[UIDVALIDITY 1797543476]" inside a line: the number;
// false when the line holds no such code.
bool ResponseCodeNumber(std::string_view line, std::string_view code, uint64_t* value);

// Exchange Online's answer under load, tagged NO or BAD (often followed by
// "* BYE"): "NO Request is throttled. Suggested Backoff Time: 3000
// milliseconds". True when the text says the request was throttled, with
// *wait the backoff it suggests, or `fallback` when it suggests none.
//   "NO Request is throttled. Suggested Backoff Time: 186326 milliseconds" -> 186326 ms
//   "BAD Request is throttled."                                            -> fallback
//   "NO [OVERQUOTA] Quota exceeded"                                        -> false
bool ThrottleBackoff(std::string_view text, std::chrono::milliseconds fallback,
                     std::chrono::milliseconds* wait);

// An INTERNALDATE as the server writes it, "17-Jul-1996 02:44:25 -0700"
// (the day may be " 7" or "7"), as seconds since 1970; false for anything
// else.
bool ParseInternalDate(std::string_view text, int64_t* seconds);

// The date of `seconds` since 1970, in UTC, as SEARCH BEFORE takes it:
// "1-Feb-2027".
std::string SearchDate(int64_t seconds);

}  // namespace mailbox
