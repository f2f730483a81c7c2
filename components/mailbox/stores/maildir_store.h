// The Maildir store: received mail in an inbox Maildir's new/ and cur/,
// rejected mail moved into a badmail Maildir. Below it, the Maildir
// routines the outbox transport shares: delivery (write into tmp/, then
// rename into new/).
//
// Every rename that commits a state (a delivery, a claim, a mail kept as
// processed, moved to badmail or put back) syncs the folder it renamed
// into, as the spool does, so the state survives the machine's crash;
// where that sync fails the store says so in a note, and the move stands.
//
// While `poll --watch` waits, the store watches the inbox's new/
// (platform/file_watch.h) and ends the wait when a mail is delivered there.
//
// Every call to the operating system goes through platform::FileCalls() (the
// watch through platform::FileWatchCalls()), so tests can make a rename, an
// unlink or the watch fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/part_context.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/stores/store.h"

namespace mailbox {

// The store of the settings' Inbox and Badmail Maildirs, Processed,
// KeepProcessedDays and ClaimTimeout.
std::unique_ptr<MailStore> MakeMaildirStore(const Settings& settings, const PartContext& context);

struct StoredMail {
  std::string id;    // the unique part of the file name, before any ":2,"
  std::string path;  // the file, absolute when the Maildir's path is
};

// The mail of a Maildir, oldest first: by the delivery time that a Maildir
// name begins with (the file's modification time for a name without one),
// then by name. Hidden files, anything but plain files (symbolic links
// included) and names that are no safe identifier are left out. A missing
// cur/ counts as empty. False when new/ cannot be read; *mail is then empty.
bool ListMaildir(const std::string& maildir, std::vector<StoredMail>* mail);

// A Maildir's identifier (the unique part of a mail's file name) that can
// only name a file directly inside a Maildir folder: not empty, at most 255
// bytes, no leading dot, no "..", no slash, backslash, colon or control
// character. The store lists no other name and takes no other identifier.
//   "1767225600.M1P2.host" yes;  "", ".x", "a/b", "a\\b", "a..b", "x:2,S" no.
bool IsMaildirId(std::string_view id);

// The file in new/ or cur/ whose unique part is `id`; "" when there is none.
// `id` must have passed IsMaildirId.
std::string FindMail(const std::string& maildir, std::string_view id);

// Makes the Maildir and its tmp/, new/ and cur/; true when all exist after.
bool MakeMaildir(const std::string& maildir);

// Writes `bytes` into tmp/ under a new unique name, flushes it to disk,
// renames it into new/ and syncs new/. On failure (errno set) nothing is
// left in tmp/ or new/. *path gets the file in new/.
bool DeliverToMaildir(const std::string& maildir, std::string_view bytes, std::string* path);

}  // namespace mailbox
