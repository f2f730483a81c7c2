// What the connector keeps of each mail it hands out, so that a mail the
// driver then moves to badmail can be answered with a notice to its sender
// (notice.h), and the sending of that notice through the transport sent
// mail takes, within NotifyPerHour (notice_log.h).
//
// The reason reaches the notice through the contract's existing calls: a
// mail handed over as corrupt carries its reason from the parse; for a mail
// handed over whole and then moved to badmail, the driver could not take
// one of its files in, and the first file it left behind in the mail's
// folder is the one (files it took in are gone, files after the lost one
// were never tried). Nothing here changes what becomes of a mail: a notice
// that cannot go is told, once, and the mail stays in badmail.
//
// Kept by the connector and used on the service's thread only: no lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/notice/notice_log.h"
#include "components/mailbox/settings.h"
#include "components/mailbox/stores/store.h"
#include "components/mailbox/transports/transport.h"
#include "connector/codec.h"
#include "platform/files.h"

namespace mailbox {

class Notifier {
 public:
  struct Notice {
    MailHead head;
    std::string reason;  // in words for the sender (notice.h)
  };

  // With NotifySender set, keeps a mail handed over as corrupt and why. Its
  // head comes from the parse, or, where the parse stopped before reading
  // the header block (its size, its parts), from the fetched mail itself:
  // its bytes, or `file`, which must still be open.
  void KeepRefused(const Settings& s, const std::string& id, ParseResult result,
                   const ReceivedMail& parsed, const FetchedMail& fetched,
                   const platform::File& file);
  // With NotifySender set, keeps a mail handed over whole and the files
  // `described` names.
  void KeepHandedOut(const Settings& s, const std::string& id, const MailHead& head,
                     const connector::InboundMail& described);

  // The notice of a mail the driver moves to badmail, worded now, while
  // the mail's folder still holds what the driver left of it; the mail is
  // kept no longer. Nothing for a mail not kept.
  std::optional<Notice> Take(const std::string& id);
  void Forget(const std::string& id) { kept_.erase(id); }

  // Sends the notice when NotifySender is set and neither a rule of
  // WhyNoNotice nor NotifyPerHour holds it back. A notice held back by the
  // hourly bound, and one that could not be sent, is told in one line,
  // once until a notice goes again.
  void Send(const Settings& s, Transport* transport, const Notice& notice);

 private:
  struct Kept {
    MailHead head;
    std::string reason;  // a corrupt mail's; empty for a mail handed over whole
    // A mail handed over whole: its attachments as the driver got them
    // (path, name), then its body's path ("" for none).
    std::vector<std::pair<std::string, std::string>> files;
    std::string body;
  };

  // Counts a notice to `to` in the log when NotifyPerHour leaves room for
  // it, before it goes, so that a gateway that dies while sending still
  // counted it; false (and told, once) when it must not go.
  bool Reserve(const Settings& s, const std::string& to);
  std::vector<SentNotice> ReadLog(const std::string& path);
  void Tell(const std::string& line);

  std::map<std::string, Kept> kept_;
  std::vector<SentNotice> unwritten_;  // the log, when it could not be written
  std::set<std::string> held_back_;    // senders told of as over the hourly bound
  std::string last_failure_;           // told; cleared once a notice goes
};

}  // namespace mailbox
