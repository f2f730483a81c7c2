// The connector tap: mailgate stands between the driver and the connector
// component and notes what the driver's calls tell of a poll, which the
// driver's answer (a record or none) does not: the mail it deleted, so each
// spooled record can name the mail it came from; whether it moved a mail to
// badmail, so a broken mail does not end the run; and the status the
// connector received with, so a lost server is told as an outage. The tap
// passes every call on unchanged. Between two looks of `poll --watch`,
// mailgate asks the connector through it to wait for news of mail
// (connector/mail_wait.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace gateway {

// From now on, connectors this process creates are created through the
// tap. Call before the driver creates its connector.
void InstallConnectorTap();

// What the tap saw since the last TakeTapNotes.
struct TapNotes {
  // The identifier (UTF-8) the driver last asked the connector to delete;
  // empty when it asked for none.
  std::string deleted;
  // The driver asked the connector to move a mail to badmail.
  bool moved_to_badmail = false;
  // The status element of the last array the connector received with.
  std::optional<int32_t> receive_status;
  // The result of the last TestConnection (the driver's start-up).
  std::optional<int32_t> test_result;
};

// The notes, forgotten as they are read.
TapNotes TakeTapNotes();

// What a wait for news of mail came to.
enum class MailWait {
  kNews,         // mail may have arrived: look now
  kTimeUp,       // `until` passed without news
  kStopped,      // a stop request ended it
  kUnsupported,  // the connector cannot be told of mail (or none was made yet)
  kLost,         // its way of being told broke
};

// Asks the connector the driver made last (while it lives) to wait until
// `until` for news of mail. kUnsupported at once when no connector lives or
// it does not answer IMailWait; a failed call, or an answer the interface
// does not name, is kLost.
MailWait WaitForMail(std::chrono::steady_clock::time_point until);

}  // namespace gateway
