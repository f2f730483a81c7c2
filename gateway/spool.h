// The spool: how `mailgate poll --spool DIR` hands records on. Each record
// is one file, written under a hidden temporary name, forced onto the disk,
// renamed to its final name without replacing anything and the folder
// synced, before the next poll starts. A reader takes only final names, so
// it never sees half a record, and a record once named survives a crash of
// the process or of the machine.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/msgobj.h"

namespace gateway {

// Makes the spool folder when it is missing. False with *error saying why.
bool OpenSpool(const std::string& dir, std::string* error);

// Writes `text` as a new record file in the spool `dir`; *path gets the
// file. False with *error saying what failed and the system's reason; no
// temporary file is then left behind (unless the process dies), and *path
// is empty unless only the final sync of the folder failed.
bool SpoolRecord(const std::string& dir, std::string_view text, std::string* path,
                 std::string* error);

// The record as one line of JSON, as `mailgate poll` prints it, spooled;
// with a `mail_id` (UTF-8) the line gains the member "MailId": the
// connector's identifier of the mail the record was made from.
bool SpoolMessage(const std::string& dir, const CMessage& record, const std::string& mail_id,
                  std::string* path, std::string* error);

// The record files of the spool, oldest first; temporaries left by a
// process that died are not among them. False when `dir` cannot be read.
bool SpooledRecords(const std::string& dir, std::vector<std::string>* paths);

// The mail identifiers the records of the spool `dir` name, and of its
// subfolders one level down (where a reader may keep the records it took).
// False with *error saying why when `dir` cannot be read; a record that
// cannot be read or names no mail is skipped.
bool SpooledMailIds(const std::string& dir, std::set<std::string>* ids, std::string* error);

}  // namespace gateway
