// What the driver hands over to send, made into the mail to build: its
// sender from the Address setting, its recipients checked, the fax text as
// lines, every attachment read with a name fit to show.
#pragma once

#include <cstdint>
#include <string>

#include "components/mailbox/mime/mime_build.h"
#include "connector/codec.h"

namespace mailbox {

// kOk with *mail filled, else one line on standard error and
// kCorruptMessage for no recipient or one that is no plain address (its
// message names the recipient), kBuildFailed for no usable Address or an
// attachment that cannot be read.
int32_t MakeOutgoing(const connector::OutboundMail& sent, const std::string& address_setting,
                     OutgoingMail* mail);

}  // namespace mailbox
