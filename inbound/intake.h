// What a mail's intake leaves in the record, so that a mail that lost one of
// its files can be taken out of the record and the message store again.
#pragma once

#include <set>

#include "host/msgobj.h"

namespace inbound {

class MailFiles {
 public:
  // Remembers the items the record holds before the mail's files come in.
  explicit MailFiles(const CMessage& record);
  // Removes every item added since, with its file in the message store.
  void TakeOut(CMessage* record) const;

 private:
  std::set<const CFileItem*> before_;
};

}  // namespace inbound
