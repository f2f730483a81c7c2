// When this gateway first saw each claim of another gateway, and each lock
// of a claim, kept across runs for the IMAP store. Another gateway's claim
// goes back to the inbox once it has been seen for ClaimTimeout, by this
// gateway's clock alone (the server's is not asked). A gateway that runs as
// short polls, one process after another, would start that clock afresh at
// every run and never give back a dead gateway's claims; so the times go
// into a small private file (the output directory's "imap claims seen.json",
// beside the settling journal), replaced whole when what is seen changes.
//
// A time is the wall clock's, as this gateway read it when it first saw
// the claim: within a run the store measures on the steady clock and only
// converts at reading and writing. A file that cannot be read, is not whole
// or names another mailbox is not used: the clock then starts afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace mailbox {

// The file's name in the output directory: with a blank, which no folder
// the connector makes for a mail has.
inline constexpr char kClaimsSeenName[] = "imap claims seen.json";

// What the file holds: whose mailbox, and when each claim or lock was first
// seen (seconds since the epoch). A claim's key is its folder (modified
// UTF-7), its UIDVALIDITY and its UID, joined by tabs; a lock's is the lock
// folder's name:
//   "Claims/b\t1767225600\t42" -> 1767225660
//   "Claims/locks/1767225600-43" -> 1767225662
struct ClaimsSeen {
  std::string mailbox;
  std::map<std::string, int64_t> since;
  bool operator==(const ClaimsSeen& o) const { return mailbox == o.mailbox && since == o.since; }
};

// The file's text: one JSON object,
//   {"mailbox": "imap fax@example.com imaps://mail.example.com/INBOX",
//    "seen": [["Claims/b\t1767225600\t42", 1767225660], ...]}
std::string FormatClaimsSeen(const ClaimsSeen& seen);

// The file's contents; false, with *seen empty, for anything that is not
// the whole of such an object: cut short, a member missing or of another
// type, an empty mailbox or key, a negative time.
//   FormatClaimsSeen(s) -> s;  "" -> false;  "{\"mailbox\": \"m\"}" -> false
bool ParseClaimsSeen(std::string_view text, ClaimsSeen* seen);

}  // namespace mailbox
