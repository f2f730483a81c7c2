// What `mailgate poll --watch` tells the journal as it runs as a service:
// one line on standard error per fax message taken in and per failure the
// driver wrote into the service's error log meanwhile.
//
//   mailgate: took in fax message "Invoice 42" from anna@example.com for 2 recipients, 1 file
//   mailgate: failure: 12/17/26 04:10:00  Connection to ... failed
//   mailgate: stopping on SIGTERM
//
// Under the service manager, with standard error the journal's stream, each
// line begins with its priority (platform/journal.h): "<6>" for news, "<3>"
// for a failure, so that `journalctl -p warning` shows the failures alone.
#pragma once

#include <cstdint>
#include <string>

#include "host/msgobj.h"

namespace gateway {

class WatchJournal {
 public:
  // Lines already in the error log are old news.
  explicit WatchJournal(std::string error_log);

  void TookIn(const CMessage& record);
  // Every line the error log gained since the last call. A log that shrank
  // was started afresh and is read from its beginning.
  void Failures();
  // Takes what the error log holds now as told.
  void MarkRead();
  void Stopping(int signal);

 private:
  std::string error_log_;
  int64_t read_ = 0;
};

}  // namespace gateway
