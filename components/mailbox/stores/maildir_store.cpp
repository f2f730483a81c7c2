#include "components/mailbox/stores/maildir_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <tuple>

#include "components/mailbox/mailbox_text.h"
#include "connector/contract.h"
#include "platform/clock.h"
#include "platform/file_watch.h"
#include "platform/files.h"

namespace mailbox {
namespace {

struct Candidate {
  int64_t time;
  std::string name;
  std::string path;
};

// The host part of a Maildir name: "/" and ":" would break the name, so
// anything unusual becomes '_'.
std::string HostPart() {
  std::string out = platform::HostName();
  if (out.empty()) return "localhost";
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string NewUniqueName() {
  static std::atomic<unsigned> counter{0};
  const struct timespec now = platform::WallTime();
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_nsec / 1000) + "P" +
         std::to_string(platform::ProcessId()) + "Q" + std::to_string(++counter) + "." + HostPart();
}

// Renames `from` to `to` only while `to` does not exist, so a name that
// appears meanwhile is never overwritten. Across file systems the file is
// copied through `tmp_dir` and the original removed only once the copy is
// in place. False when it could not be moved; the original is then where
// it was.
bool MoveNoReplace(const std::string& from, const std::string& to, const std::string& tmp_dir) {
  if (platform::RenameFileNoReplace(from, to)) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy through tmp/ so no half mail shows in the
  // target.
  const std::string tmp = tmp_dir + "/" + NewUniqueName();
  if (!platform::CopyFile(from, tmp, true)) return false;
  // The clean-up keeps the reason of the call that failed.
  const auto undo = [](const std::string& path) {
    const int saved = errno;
    platform::FileCalls().unlink(path.c_str());
    errno = saved;
    return false;
  };
  // The copy is whole on the disk before its name says it is there.
  platform::File copy =
      platform::File::Open(tmp, platform::File::Mode::kRead, platform::File::Share::kShared);
  if (!copy.IsOpen() || !copy.Sync()) return undo(tmp);
  copy.Close();
  if (!platform::RenameFileNoReplace(tmp, to)) return undo(tmp);
  if (platform::FileCalls().unlink(from.c_str()) != 0) {
    // The original stays, so the copy goes: one mail must not be in two
    // places at once.
    return undo(to);
  }
  return true;
}

// Moves `from` into `dir` under `name`, or under "name.2", "name.3"... (the
// number before any ":2," info) when that is taken.
bool MoveUnderFreeName(const std::string& from, const std::string& dir, const std::string& name,
                       const std::string& tmp_dir) {
  const size_t colon = name.find(':');
  for (int n = 1; n < 1000; ++n) {
    const std::string target = n == 1
                                   ? dir + "/" + name
                                   : dir + "/" + name.substr(0, colon) + "." + std::to_string(n) +
                                         (colon == std::string::npos ? "" : name.substr(colon));
    if (MoveNoReplace(from, target, tmp_dir)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

std::string ParentName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const size_t before = path.rfind('/', slash - 1);
  return path.substr(before == std::string::npos ? 0 : before + 1,
                     slash - (before == std::string::npos ? 0 : before + 1));
}

// Makes a rename into `dir` durable. A failure is noted, and the move
// stands: the mail has moved, and only a crash before the disk caught up
// could undo it.
void SyncFolder(const std::string& dir, Notes* notes) {
  if (!platform::SyncDirectory(dir)) {
    Note(notes, "cannot sync the folder " + dir + ": " + platform::ErrorText(errno));
  }
}

}  // namespace

bool IsMaildirId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id[0] == '.') return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':') return false;
  }
  return true;
}

bool ListMaildir(const std::string& maildir, std::vector<StoredMail>* mail) {
  mail->clear();
  std::vector<Candidate> found;
  for (const char* folder : {"new", "cur"}) {
    const std::string dir = maildir + "/" + folder;
    std::vector<std::string> names;
    if (!platform::ListDirectory(dir, &names)) {
      if (folder[0] == 'n') return false;
      continue;
    }
    for (const std::string& name : names) {
      if (name.empty() || name[0] == '.') continue;
      if (!IsMaildirId(MaildirUniquePart(name))) continue;
      const std::string path = dir + "/" + name;
      // A first sieve only: what is read is checked again on the open file.
      struct stat st;
      if (platform::FileCalls().lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      int64_t time = MaildirDeliveryTime(name);
      if (time < 0) time = st.st_mtime;
      found.push_back({time, name, path});
    }
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.time, a.name) < std::tie(b.time, b.name);
  });
  for (Candidate& c : found) {
    mail->push_back({std::string(MaildirUniquePart(c.name)), std::move(c.path)});
  }
  return true;
}

std::string FindMail(const std::string& maildir, std::string_view id) {
  const std::string direct = maildir + "/new/" + std::string(id);
  if (platform::IsRegularFile(direct)) return direct;
  for (const char* folder : {"new", "cur"}) {
    const std::string dir = maildir + "/" + folder;
    std::vector<std::string> names;
    if (!platform::ListDirectory(dir, &names)) continue;
    for (const std::string& name : names) {
      if (!name.empty() && name[0] != '.' && MaildirUniquePart(name) == id &&
          platform::IsRegularFile(dir + "/" + name)) {
        return dir + "/" + name;
      }
    }
  }
  return {};
}

bool MakeMaildir(const std::string& maildir) {
  return platform::MakeDirectories(maildir + "/tmp") &&
         platform::MakeDirectories(maildir + "/new") && platform::MakeDirectories(maildir + "/cur");
}

bool DeliverToMaildir(const std::string& maildir, std::string_view bytes, std::string* path) {
  path->clear();
  if (!MakeMaildir(maildir)) return false;
  const std::string name = NewUniqueName();
  const std::string tmp = maildir + "/tmp/" + name;
  const std::string target = maildir + "/new/" + name;
  platform::File file =
      platform::File::Open(tmp, platform::File::Mode::kWriteNew, platform::File::Share::kShared);
  if (!file.IsOpen()) return false;
  // A reader may take the mail the moment it is in new/, so it must be
  // whole on disk before the rename.
  bool ok = file.Write(bytes) && file.Sync();
  ok = file.Close() && ok;
  const auto undo = [](const std::string& name) {
    const int saved = errno;
    platform::FileCalls().unlink(name.c_str());
    errno = saved;
    return false;
  };
  if (!ok || !platform::RenameFileNoReplace(tmp, target)) return undo(tmp);
  // The caller deletes the record's files once this says the mail is
  // delivered, so it must be on the disk for good. When the folder cannot
  // be synced the delivery is taken back and the send fails: a reader that
  // took the mail in between gets it twice at the retry, but none is lost.
  if (!platform::SyncDirectory(maildir + "/new")) return undo(target);
  *path = target;
  return true;
}

namespace {

// The claimed folder and the processed Maildir name their files
// "STAMP,NAME": NAME is the mail's name in the inbox, STAMP the second it
// was claimed or delivered, or kDone for a delivered mail that could not be
// moved out of the claimed folder. A stamp holds no comma, so the first
// comma ends it.
constexpr char kClaimedFolder[] = "claimed";
constexpr char kDone[] = "done";
// Pruning reads the whole processed Maildir; once an hour is enough.
constexpr int64_t kPruneEvery = 3600;

struct Stamped {
  std::string stamp, name;
};

bool SplitStamped(std::string_view file_name, Stamped* out) {
  const size_t comma = file_name.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == file_name.size()) return false;
  out->stamp = std::string(file_name.substr(0, comma));
  out->name = std::string(file_name.substr(comma + 1));
  return IsMaildirId(MaildirUniquePart(out->name));
}

// The second a stamp names; -1 for kDone or anything else.
int64_t StampTime(std::string_view stamp) {
  if (stamp.empty() || stamp.size() > 18) return -1;
  int64_t value = 0;
  for (char c : stamp) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The files of a folder whose names are stamped, by name.
std::vector<Stamped> StampedFiles(const std::string& dir) {
  std::vector<Stamped> found;
  std::vector<std::string> names;
  if (!platform::ListDirectory(dir, &names)) return found;
  for (const std::string& name : names) {
    Stamped s;
    if (!name.empty() && name[0] != '.' && SplitStamped(name, &s)) found.push_back(std::move(s));
  }
  return found;
}

std::string StampedName(const Stamped& s) { return s.stamp + "," + s.name; }

// Where a mail's file is now: waiting in the inbox, or claimed.
struct Located {
  std::string path;  // empty: no mail has the identifier
  Stamped claim;     // the claim, when the mail is claimed
};

class MaildirStore : public MailStore {
 public:
  MaildirStore(const Settings& s, Notes* notes)
      : inbox_(s.inbox),
        badmail_(s.badmail),
        processed_(s.processed.empty() ? s.inbox + "/.Processed" : s.processed),
        claimed_(s.inbox + "/" + kClaimedFolder),
        keep_seconds_(int64_t{s.keep_processed_days} * 86400),
        claim_timeout_(s.claim_timeout_seconds),
        notes_(notes) {}

  Result Check() override {
    errno = 0;
    if (!platform::IsDirectory(inbox_ + "/new")) {
      // A new/ that is there but no folder leaves errno as it was.
      return Result::Fail(connector::kInboxUnreadable,
                          "the Inbox " + inbox_ + " is not a Maildir (no new/ folder)",
                          errno != 0 ? errno : ENOTDIR);
    }
    if (!badmail_.empty() && !MakeMaildir(badmail_)) {
      return Result::Fail(connector::kBadmailFolderFailed,
                          "cannot make the Badmail Maildir " + badmail_, errno);
    }
    return Result::Ok();
  }

  Result List(std::vector<ListedMail>* mail) override {
    mail->clear();
    // What arrived so far this listing sees: only what comes after it is
    // news for the next wait.
    if (watch_.IsOpen()) watch_.Drain();
    std::vector<StoredMail> stored;
    if (!ListMaildir(inbox_, &stored)) {
      return Result::Fail(connector::kInboxUnreadable, "cannot read the Inbox Maildir " + inbox_,
                          errno);
    }
    const bool settled = SettleClaims();
    Prune();
    // Mail a lapsed claim gave back is waiting again.
    if (settled && !ListMaildir(inbox_, &stored)) {
      return Result::Fail(connector::kInboxUnreadable, "");
    }
    for (StoredMail& m : stored) {
      const int64_t size = platform::FileSize(m.path);
      mail->push_back({std::move(m.id), size > 0 ? static_cast<uint64_t>(size) : 0});
    }
    return Result::Ok();
  }

  // Claims the mail by renaming it into the claimed folder: of two gateways
  // only one rename can find the file, so only one hands it over.
  Result Fetch(const std::string& id, FetchedMail* mail) override {
    const std::string path = FindWaiting(id);
    if (path.empty()) return Result::Fail(connector::kBadMessageId, "");
    if (!platform::MakeDirectories(claimed_)) {
      return Result::Fail(connector::kInboxUnreadable, "cannot make the folder " + claimed_, errno);
    }
    const Stamped claim{std::to_string(platform::Now()), std::string(platform::FileNameOf(path))};
    const std::string target = claimed_ + "/" + StampedName(claim);
    if (!platform::RenameFileNoReplace(path, target)) {
      // Another gateway was quicker, or the file went away.
      return Result::Fail(connector::kBadMessageId, "");
    }
    SyncFolder(claimed_, notes_);
    *mail = FetchedMail::Borrowed(target);
    return Result::Ok();
  }

  // A mail marked delivered stays where it is: it made its fax.
  void Release(const std::string& id) override {
    Stamped claim;
    if (FindClaimed(id, &claim)) GiveBackFailed(claim);
  }

  // Keeps the mail in the processed Maildir. When that fails the mail is
  // marked delivered in its claimed name, so that neither this gateway
  // after a restart nor another makes a second fax of it.
  Result Delete(const std::string& id) override {
    const Located mail = Locate(id);
    if (mail.path.empty()) return Result::Fail(connector::kBadMessageId, "");
    const std::string name =
        mail.claim.name.empty() ? std::string(platform::FileNameOf(mail.path)) : mail.claim.name;
    if (KeepProcessed(mail.path, name)) return Result::Ok();
    const Result failed = Result::Fail(
        connector::kDeleteFailed,
        "cannot move " + mail.path + " into the processed Maildir " + processed_, errno);
    if (mail.claim.stamp != kDone) {
      const std::string done = claimed_ + "/" + StampedName({kDone, name});
      if (!platform::MakeDirectories(claimed_) || !platform::RenameFileNoReplace(mail.path, done)) {
        Note(notes_, "cannot mark " + mail.path + " as delivered: " + platform::ErrorText(errno));
      } else {
        SyncFolder(claimed_, notes_);
      }
    }
    return failed;
  }

  Result MoveToBadmail(const std::string& id) override {
    const Located mail = Locate(id);
    if (mail.path.empty()) return Result::Fail(connector::kBadMessageId, "");
    Result failed;
    if (badmail_.empty()) {
      failed = Result::Fail(connector::kBadmailFolderFailed, "Badmail is not set");
    } else if (!MakeMaildir(badmail_)) {
      failed = Result::Fail(connector::kBadmailFolderFailed,
                            "cannot make the Badmail Maildir " + badmail_, errno);
    } else if (!MoveIntoBadmail(mail)) {
      failed = Result::Fail(connector::kMoveFailed,
                            "cannot move " + mail.path + " into " + badmail_, errno);
    }
    if (!failed.ok()) GiveBackFailed(mail.claim);
    return failed;
  }

  Result ListProcessed(std::vector<ProcessedMail>* mail) override {
    mail->clear();
    for (const char* folder : {"cur", "new"}) {
      for (const Stamped& s : StampedFiles(processed_ + "/" + folder)) {
        const int64_t at = StampTime(s.stamp);
        if (at >= 0) mail->push_back({std::string(MaildirUniquePart(s.name)), at});
      }
    }
    std::sort(mail->begin(), mail->end(), [](const ProcessedMail& a, const ProcessedMail& b) {
      return std::tie(a.processed_at, a.id) < std::tie(b.processed_at, b.id);
    });
    return Result::Ok();
  }

  Result PutBack(const std::string& id) override {
    if (!IsMaildirId(id)) return Result::Fail(connector::kBadMessageId, "");
    for (const char* folder : {"cur", "new"}) {
      const std::string dir = processed_ + "/" + folder;
      for (const Stamped& s : StampedFiles(dir)) {
        if (MaildirUniquePart(s.name) != id || StampTime(s.stamp) < 0) continue;
        const std::string from = dir + "/" + StampedName(s);
        if (MoveToInbox(from, s.name)) return Result::Ok();
        return Result::Fail(connector::kMoveFailed,
                            "cannot move " + from + " back into the Inbox Maildir " + inbox_,
                            errno);
      }
    }
    return Result::Fail(connector::kBadMessageId, "");
  }

  // Watches the inbox's new/ from the first wait on, so that mail
  // delivered between two waits is news at the second. Mail delivered
  // between the last look and the first wait came before the watch: it is
  // news at once.
  Wait WaitForNews(std::chrono::steady_clock::time_point until) override {
    if (!watch_.IsOpen()) {
      const std::string new_folder = inbox_ + "/new";
      if (!watch_.Open(new_folder)) {
        const int error = errno;
        if (!watch_told_) {
          Note(notes_, "cannot watch " + new_folder +
                           " for new mail: " + platform::ErrorText(error) +
                           (error == ENOSPC || error == EMFILE
                                ? " (the user's inotify limits, fs.inotify.max_user_watches "
                                  "and max_user_instances)"
                                : "") +
                           "; new mail waits for the next interval");
          watch_told_ = true;
        }
        return Wait::kLost;
      }
      watch_told_ = false;
      if (MailInNew()) return Wait::kNews;
    }
    switch (watch_.Wait(until)) {
      case platform::FolderEvent::kArrived:
        return Wait::kNews;
      case platform::FolderEvent::kTimeUp:
        return Wait::kTimeUp;
      case platform::FolderEvent::kStopped:
        return Wait::kStopped;
      case platform::FolderEvent::kGone:
      case platform::FolderEvent::kFailed:
        break;
    }
    // Watched again at the next wait, whatever new/ is by then.
    return Wait::kLost;
  }

 private:
  // Whether the inbox's new/ holds a file that could be a mail.
  bool MailInNew() const {
    std::vector<std::string> names;
    if (!platform::ListDirectory(inbox_ + "/new", &names)) return false;
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return !name.empty() && name[0] != '.'; });
  }

  // A name with Maildir info (":2,S") lives in cur/, one without in new/.
  static const char* WaitingFolder(const std::string& name) {
    return name.find(':') != std::string::npos ? "cur" : "new";
  }

  // The waiting file of a mail; "" for an identifier that names none, or
  // that could name anything but a file directly inside the inbox.
  std::string FindWaiting(const std::string& id) const {
    return IsMaildirId(id) ? FindMail(inbox_, id) : std::string();
  }

  bool FindClaimed(const std::string& id, Stamped* claim) const {
    if (!IsMaildirId(id)) return false;
    for (Stamped& s : StampedFiles(claimed_)) {
      if (MaildirUniquePart(s.name) == id) {
        *claim = std::move(s);
        return true;
      }
    }
    return false;
  }

  // The mail's file: claimed, else waiting.
  Located Locate(const std::string& id) const {
    Located mail;
    if (FindClaimed(id, &mail.claim)) {
      mail.path = claimed_ + "/" + StampedName(mail.claim);
    } else {
      mail.path = FindWaiting(id);
    }
    return mail;
  }

  // The mail keeps its inbox name and subfolder in badmail.
  bool MoveIntoBadmail(const Located& mail) {
    const std::string name =
        mail.claim.name.empty() ? std::string(platform::FileNameOf(mail.path)) : mail.claim.name;
    const std::string folder = mail.claim.name.empty()
                                   ? (ParentName(mail.path) == "cur" ? "cur" : "new")
                                   : WaitingFolder(name);
    const std::string dir = badmail_ + "/" + folder;
    if (!MoveUnderFreeName(mail.path, dir, name, badmail_ + "/tmp")) return false;
    SyncFolder(dir, notes_);
    return true;
  }

  bool KeepProcessed(const std::string& path, const std::string& name) {
    if (!MakeMaildir(processed_)) return false;
    const std::string dir = processed_ + "/cur";
    if (!MoveUnderFreeName(path, dir, StampedName({std::to_string(platform::Now()), name}),
                           processed_ + "/tmp")) {
      return false;
    }
    SyncFolder(dir, notes_);
    return true;
  }

  // A mail back among the waiting ones, under its name in the inbox.
  bool MoveToInbox(const std::string& from, const std::string& name) {
    const std::string dir = inbox_ + "/" + WaitingFolder(name);
    if (!MoveNoReplace(from, dir + "/" + name, inbox_ + "/tmp")) return false;
    SyncFolder(dir, notes_);
    return true;
  }

  // A claimed mail back among the waiting ones, under its old name.
  bool GiveBack(const Stamped& claim) {
    const std::string from = claimed_ + "/" + StampedName(claim);
    if (MoveToInbox(from, claim.name)) return true;
    Note(notes_, "cannot give the claimed mail " + from +
                     " back to the inbox: " + platform::ErrorText(errno));
    return false;
  }

  // A claimed mail that could not go to badmail waits in the inbox again, so
  // the next poll offers it once more instead of it sitting claimed.
  void GiveBackFailed(const Stamped& claim) {
    if (StampTime(claim.stamp) >= 0) GiveBack(claim);
  }

  // Claims older than the timeout were left by a gateway that died: their
  // mail waits again. Delivered mail marked in the claimed folder gets
  // another try at the processed Maildir. True when a mail was given back.
  bool SettleClaims() {
    bool gave_back = false;
    const int64_t now = platform::Now();
    for (const Stamped& s : StampedFiles(claimed_)) {
      if (s.stamp == kDone) {
        if (KeepProcessed(claimed_ + "/" + StampedName(s), s.name)) continue;
      }
      const int64_t at = StampTime(s.stamp);
      if (at < 0 || now - at < claim_timeout_) continue;
      Note(notes_, "the claim on " + s.name + " lapsed after " + std::to_string(claim_timeout_) +
                       " seconds (ClaimTimeout); it waits in the inbox again");
      gave_back = GiveBack(s) || gave_back;
    }
    return gave_back;
  }

  // Removes processed mail kept longer than KeepProcessedDays, once an hour
  // of this store's life.
  void Prune() {
    const int64_t now = platform::Now();
    if (last_prune_ != INT64_MIN && now - last_prune_ < kPruneEvery && now >= last_prune_) return;
    last_prune_ = now;
    for (const char* folder : {"cur", "new"}) {
      const std::string dir = processed_ + "/" + folder;
      for (const Stamped& s : StampedFiles(dir)) {
        const int64_t at = StampTime(s.stamp);
        const std::string path = dir + "/" + StampedName(s);
        // An unlink is not synced: one that a crash undoes is done again
        // at the next prune.
        if (at >= 0 && now - at >= keep_seconds_ &&
            platform::FileCalls().unlink(path.c_str()) != 0 && errno != ENOENT) {
          Note(notes_, "cannot remove " + path +
                           ", kept longer than KeepProcessedDays: " + platform::ErrorText(errno));
        }
      }
    }
  }

  const std::string inbox_, badmail_, processed_, claimed_;
  const int64_t keep_seconds_, claim_timeout_;
  Notes* notes_;
  int64_t last_prune_ = INT64_MIN;  // when this store last pruned
  platform::FolderWatch watch_;     // the inbox's new/, from the first wait on
  bool watch_told_ = false;         // why it cannot be watched was noted
};

}  // namespace

std::unique_ptr<MailStore> MakeMaildirStore(const Settings& settings, const PartContext& context) {
  return std::make_unique<MaildirStore>(settings, context.notes);
}

}  // namespace mailbox
