// Where received mail is read: a Maildir on disk, an IMAP folder, a Graph
// mailbox. The component asks a store for the oldest mail, reads it, and
// then deletes it or moves it to badmail; it knows nothing of how the store
// keeps its mail. A store knows nothing of the driver's arrays.
//
// Every call answers with a Result (result.h): a result code of the
// connector's contract (connector/contract.h) and, for a failure, the
// reason for a person, never holding a secret. A store prints nothing; what
// it says beside a result goes to the notes the connector lent it
// (part_context.h). A store is made once and used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/result.h"
#include "connector/contract.h"
#include "platform/files.h"

namespace mailbox {

// One waiting mail as listed.
struct ListedMail {
  // The store's identifier, opaque to everyone else: any printable text of
  // at most 1024 bytes (no control character), "/", "+", "=", "." and ".."
  // included; the connector hands it to the driver and takes it back
  // unchanged (IsSafeMessageId). A store lists no other.
  std::string id;
  uint64_t size = 0;  // bytes of the whole mail, 0 when the store cannot tell
};

// A mail the store has delivered and keeps for a while, so that a record
// lost on the way to the fax server can be made again (PutBack).
struct ProcessedMail {
  std::string id;            // the identifier it had while waiting
  int64_t processed_at = 0;  // seconds since 1970 (platform::Now)
};

// A fetched mail: a file holding its bytes, or the bytes themselves. A
// store that keeps mail as files hands out its own file; a remote store
// writes a temporary one, removed when this owner goes, or holds a mail of
// ordinary size in memory.
class FetchedMail {
 public:
  FetchedMail() = default;
  ~FetchedMail();
  FetchedMail(const FetchedMail&) = delete;
  FetchedMail& operator=(const FetchedMail&) = delete;
  FetchedMail(FetchedMail&& other) noexcept;
  FetchedMail& operator=(FetchedMail&& other) noexcept;

  // A file of the store's own, left in place.
  static FetchedMail Borrowed(std::string path);
  // A temporary file, removed by the destructor.
  static FetchedMail Temporary(std::string path);
  // The bytes themselves.
  static FetchedMail Held(std::string bytes);

  // Empty for a mail held in memory.
  const std::string& path() const { return path_; }
  bool held() const { return held_; }
  const std::string& bytes() const { return bytes_; }

  // The identifier the mail goes by from its fetch on, when fetching it
  // gave it a new one (a claim that moved it); empty: the one it was
  // fetched by. The driver gets this one, and the store settles by it.
  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }

 private:
  std::string path_;
  bool remove_ = false;
  bool held_ = false;
  std::string bytes_;
  std::string id_;
};

// What the set-up check saw of a folder a store makes when it first needs
// it (the badmail folder), looked for and never made.
enum class FolderLook { kUnknown, kThere, kMissing };

class MailStore {
 public:
  virtual ~MailStore() = default;

  // For TestConnection: the store can be reached and read, and its badmail
  // folder made. kOk or the code that tells the operator what to mend.
  virtual Result Check() = 0;

  // The waiting mail, oldest first. kOk (an empty list is no error), or
  // kInboxUnreadable / kConnectionFailed / kCredentialsMissing.
  virtual Result List(std::vector<ListedMail>* mail) = 0;

  // The mail's bytes, unchanged and without marking it read. kBadMessageId
  // for a mail that is gone (or that another gateway claimed); other codes
  // when the store fails. A store that other gateways share claims the mail
  // first, so that no other takes it; a claim that renames the mail says
  // so in FetchedMail::id.
  virtual Result Fetch(const std::string& id, FetchedMail* mail) = 0;

  // Gives back a fetched mail that was not handed over (its files could not
  // be written): it waits again as before. A failure is noted.
  virtual void Release(const std::string& id) { (void)id; }

  // Removes the mail from the inbox once the driver has its fax.
  // kBadMessageId for an identifier that names no waiting mail.
  virtual Result Delete(const std::string& id) = 0;

  // Moves the mail into the badmail folder, making that folder when missing.
  // kBadmailFolderFailed when it cannot be made, kMoveFailed when the move
  // fails, kBadMessageId for an identifier that names no waiting mail.
  virtual Result MoveToBadmail(const std::string& id) = 0;

  // The mail deleted and still kept, oldest first. kOk; a store that keeps
  // nothing lists nothing.
  virtual Result ListProcessed(std::vector<ProcessedMail>* mail) {
    mail->clear();
    return Result::Ok();
  }

  // Puts a kept mail back among the waiting ones, under its old identifier.
  // kBadMessageId when no kept mail has it, kMoveFailed when the move fails.
  virtual Result PutBack(const std::string& id) {
    (void)id;
    return Result::Fail(connector::kBadMessageId, "");
  }

  // While `poll --watch` waits between looks: returns when mail may have
  // arrived (kNews: the next List shows it), when `until` passes (kTimeUp),
  // or within a second of a stop request (kStopped, platform/stop.h).
  // kUnsupported at once when this store cannot be told of new mail, and
  // kLost when the way it is told broke: the host then waits out the
  // interval as before, so nothing depends on a notification arriving.
  enum class Wait { kNews, kTimeUp, kStopped, kUnsupported, kLost };
  virtual Wait WaitForNews(std::chrono::steady_clock::time_point until) {
    (void)until;
    return Wait::kUnsupported;
  }
};

// A new file for a fetched mail that only this process made and only its
// owner may read (O_EXCL, mode 0600, never through a link), in `dir`
// (empty: $TMPDIR, else /tmp) under a name no other gateway picks:
// PREFIX, a random UUID, ".eml". *path gets its name; closed when it could
// not be made.
platform::File NewFetchFile(const std::string& dir, const char* prefix, std::string* path);

// `dir`, else $TMPDIR, else /tmp.
std::string TempDirectory(const std::string& dir);

}  // namespace mailbox
