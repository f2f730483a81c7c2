// How sent mail leaves: written into a Maildir outbox, handed to an SMTP
// server, posted to Graph. A transport gets the mail as built by outgoing.h
// and knows nothing of the driver's arrays.
//
// Every call answers with a result code of the connector's contract and
// leaves one line on standard error for any failure, never holding a secret.
#pragma once

#include <cstdint>

#include "components/mailbox/mime/mime_build.h"

namespace mailbox {

class Transport {
 public:
  virtual ~Transport() = default;

  // For TestConnection: the way out is open (a folder that can be made, a
  // server that takes the login). kOk, kConnectionFailed or
  // kCredentialsMissing.
  virtual int32_t Check() = 0;

  // Sends one mail. kOk only when it was stored or accepted by the server;
  // kSendFailed (or kConnectionFailed, kCredentialsMissing) otherwise.
  virtual int32_t Send(const OutgoingMail& mail) = 0;
};

}  // namespace mailbox
