// The journal of mail left unsettled: mail the driver has finished with
// (its fax made, or rejected) whose delete or move to badmail the store
// could not do, because the server refused it, the connection was gone or
// a stop was asked for. The connector keeps it on disk, so that neither
// this process nor a later one hands such a mail out again, and settles it
// before it lists the inbox at the next poll. A store that remembers its
// own failed settling (the Maildir's claimed/done,NAME) needs none.
//
// One small file in the output directory, replaced whole at every change
// (written under a temporary name, synced, renamed over the old one, the
// folder synced), so that a reader never finds half of it. Its text is one
// line per mail: "delete" or "badmail", a tab, the mailbox the identifier
// belongs to (another mailbox's entries wait for that mailbox), a tab, the
// identifier:
//   "delete\tfax@example.com imaps://mail.example.com/INBOX\t1767225600-42\n"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

// The journal's file name in the output directory: with a blank, which no
// folder the connector makes for a mail has.
inline constexpr char kSettleJournalName[] = "unsettled mail.txt";

enum class Settling { kDelete, kBadmail };

struct UnsettledMail {
  Settling how = Settling::kDelete;
  std::string mailbox;  // whose identifier: the store's settings, as MailboxOf gives them
  std::string id;       // the store's identifier, as handed to the driver
  bool operator==(const UnsettledMail& o) const {
    return how == o.how && mailbox == o.mailbox && id == o.id;
  }
};

// The journal's text; an entry whose mailbox or identifier holds a line
// end, or whose identifier holds a tab, or either is empty, is left out
// (no identifier the connector hands out has one).
std::string FormatSettleJournal(const std::vector<UnsettledMail>& mail);

// The entries of a journal's text, in order. A line that is no whole entry
// is skipped: a last line without its line end, an unknown action, an
// empty field.
//   "badmail\tm\ta b\n"  -> {kBadmail, "m", "a b"}
//   "delete\tm\tx"       -> {}            (cut short)
//   "move\tm\tx\n"       -> {}
//   "delete\ta\tb\tx\n"  -> {kDelete, "a\tb", "x"}   (the mailbox keeps its tabs)
std::vector<UnsettledMail> ParseSettleJournal(std::string_view text);

// Reads the journal at `path`; a missing file is an empty journal. False
// (errno set) when it cannot be read; *mail is then empty.
bool ReadSettleJournal(const std::string& path, std::vector<UnsettledMail>* mail);

// Replaces the journal at `path` with `mail`, durably; an empty list
// removes the file. False (errno set, and *what naming the step) when a
// step failed; the journal on disk is then the old one whole, unless only
// the last sync of its folder failed.
bool WriteSettleJournal(const std::string& path, const std::vector<UnsettledMail>& mail,
                        std::string* what);

}  // namespace mailbox
