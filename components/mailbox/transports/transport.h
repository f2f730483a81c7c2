// How sent mail leaves: written into a Maildir outbox, handed to an SMTP
// server, posted to Graph. A transport gets the mail as built by outgoing.h
// and knows nothing of the driver's arrays.
//
// Every call answers with a Result (result.h): a result code of the
// connector's contract and, for a failure, the reason for a person, never
// holding a secret. A transport prints nothing. It is made once and used by
// one thread at a time, so it keeps its connection between mails.
#pragma once

#include <cstdint>

#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/result.h"

namespace mailbox {

class Transport {
 public:
  virtual ~Transport() = default;

  // For TestConnection: the way out is open (a folder that can be made, a
  // server that takes the login). kOk, kConnectionFailed or
  // kCredentialsMissing.
  virtual Result Check() = 0;

  // Sends one mail. kOk only when it was stored or accepted by the server;
  // kConnectionFailed when the way out cannot be reached, kCredentialsMissing
  // when the login is missing or refused, kSendFailed when the mail was
  // refused or could not be stored.
  virtual Result Send(const OutgoingMail& mail) = 0;
};

}  // namespace mailbox
