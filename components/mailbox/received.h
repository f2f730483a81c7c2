// What a received mail becomes for the driver: its body and files written
// into a folder of its own in the output directory, and the InboundMail
// that names them, its people, subject and fax options.
#pragma once

#include <string>

#include "components/mailbox/mime_read.h"
#include "connector/codec.h"

namespace mailbox {

// The output directory must exist, and its path must hold no comma: the
// driver splits the attachment list at commas. False with one line on
// standard error otherwise.
bool UsableOutputDirectory(const std::string& output_directory);

// Writes the mail's body (body.html) and files into a fresh folder of the
// output directory named after `id`, and fills *inbound for it. False when
// a file cannot be written; nothing is then left in the output directory.
bool WriteReceived(const std::string& output_directory, const std::string& id,
                   const ReceivedMail& mail, connector::InboundMail* inbound);

// The mail is gone from the store: its folder goes too, once the driver has
// taken the files out of it.
void ForgetReceived(const std::string& output_directory, const std::string& id);

}  // namespace mailbox
