// What a mail's intake leaves in the record, so that a mail that lost one of
// its files can be taken out of the record and the message store again.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/msgobj.h"
#include "platform/files.h"

class CViaEXCHOL;

namespace inbound {

// The places each file of a mail is checked against before it is taken in:
// the message store and the files the driver and the service keep for
// themselves. Looked up at the mail's first file and kept for the rest of
// its files, for as long as the object lives: the mail's files come in one
// after another from the one polling thread, and a lost file ends the
// intake before the error log it writes could matter to another.
class KeptPlaces {
 public:
  struct Own {
    std::string path;
    const char* what;
    platform::FileStatus status;
  };

  explicit KeptPlaces(const CViaEXCHOL& driver);
  ~KeptPlaces();
  KeptPlaces(const KeptPlaces&) = delete;
  KeptPlaces& operator=(const KeptPlaces&) = delete;

  // The innermost one alive, or null.
  static const KeptPlaces* Current();

  // The store's canonical path (empty when it cannot be resolved).
  const std::string& Store() const;
  // The kept files that have a name, with what each is.
  const std::vector<Own>& OwnFiles() const;

 private:
  void LookUp() const;

  const CViaEXCHOL& driver_;
  const KeptPlaces* outer_;
  mutable bool looked_up_ = false;
  mutable std::string store_;
  mutable std::vector<Own> own_;
};

class MailFiles {
 public:
  // Remembers the items the record holds before the mail's files come in.
  explicit MailFiles(const CMessage& record);
  // Removes every item added since, with its file in the message store.
  void TakeOut(CMessage* record) const;
  // Whether the record holds an item added since.
  bool Added(const CMessage& record) const;

 private:
  std::set<const CFileItem*> before_;
};

}  // namespace inbound
