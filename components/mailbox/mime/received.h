// What a received mail becomes for the driver: its body and files written
// into a folder of its own in the output directory, and the InboundMail
// that names them, its people, subject and fax options.
#pragma once

#include <string>

#include "components/mailbox/mime/mime_read.h"
#include "connector/codec.h"

namespace mailbox {

// The output directory must exist, and its path must hold no comma: the
// driver splits the attachment list at commas. False with one line on
// standard error otherwise.
bool UsableOutputDirectory(const std::string& output_directory);

// Writes the mail's body (body.html) and files into a folder of the output
// directory named after `id` (DirectoryNameForId, so any identifier stays
// inside it), made afresh for this process alone (0700) with files only it
// may read (0600), none of them reached through a link. A folder of that
// name left by an earlier process is emptied and made again; a link or a
// file that has the name stays, and the mail is not written (EEXIST). Fills
// *inbound. False when a file cannot be written; nothing is then left in
// the output directory.
bool WriteReceived(const std::string& output_directory, const std::string& id,
                   const ReceivedMail& mail, connector::InboundMail* inbound);

// The mail is gone from the store: its folder goes too, with whatever of
// WriteReceived's files the driver left in it (a mail moved to badmail
// leaves them all). A link at the folder's name is left alone.
void ForgetReceived(const std::string& output_directory, const std::string& id);

}  // namespace mailbox
