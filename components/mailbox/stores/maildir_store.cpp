#include "components/mailbox/stores/maildir_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <tuple>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "connector/contract.h"
#include "platform/clock.h"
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
  if (!ok || !platform::RenameFileNoReplace(tmp, target)) {
    platform::FileCalls().unlink(tmp.c_str());
    return false;
  }
  *path = target;
  return true;
}

bool MoveIntoMaildir(const std::string& path, const std::string& maildir) {
  std::string folder = ParentName(path);
  if (folder != "cur") folder = "new";
  if (!MakeMaildir(maildir)) return false;
  return MoveUnderFreeName(path, maildir + "/" + folder, std::string(platform::FileNameOf(path)),
                           maildir + "/tmp");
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

int64_t g_last_prune = INT64_MIN;

class MaildirStore : public MailStore {
 public:
  explicit MaildirStore(const Settings& s)
      : inbox_(s.inbox),
        badmail_(s.badmail),
        processed_(s.processed.empty() ? s.inbox + "/.Processed" : s.processed),
        claimed_(s.inbox + "/" + kClaimedFolder),
        keep_seconds_(int64_t{s.keep_processed_days} * 86400),
        claim_timeout_(s.claim_timeout_seconds) {}

  int32_t Check() override {
    errno = 0;
    if (!platform::IsDirectory(inbox_ + "/new")) {
      // A new/ that is there but no folder leaves errno as it was.
      ComplainOfCall("the Inbox " + inbox_ + " is not a Maildir (no new/ folder)",
                     errno != 0 ? errno : ENOTDIR);
      return connector::kInboxUnreadable;
    }
    if (!badmail_.empty() && !MakeMaildir(badmail_)) {
      ComplainOfCall("cannot make the Badmail Maildir " + badmail_);
      return connector::kBadmailFolderFailed;
    }
    return connector::kOk;
  }

  int32_t List(std::vector<ListedMail>* mail) override {
    mail->clear();
    std::vector<StoredMail> stored;
    if (!ListMaildir(inbox_, &stored)) {
      ComplainOfCall("cannot read the Inbox Maildir " + inbox_);
      return connector::kInboxUnreadable;
    }
    const bool settled = SettleClaims();
    Prune();
    // Mail a lapsed claim gave back is waiting again.
    if (settled && !ListMaildir(inbox_, &stored)) return connector::kInboxUnreadable;
    for (StoredMail& m : stored) {
      const int64_t size = platform::FileSize(m.path);
      mail->push_back({std::move(m.id), size > 0 ? static_cast<uint64_t>(size) : 0});
    }
    return connector::kOk;
  }

  // Claims the mail by renaming it into the claimed folder: of two gateways
  // only one rename can find the file, so only one hands it over.
  int32_t Fetch(const std::string& id, FetchedMail* mail) override {
    const std::string path = FindWaiting(id);
    if (path.empty()) return connector::kBadMessageId;
    if (!platform::MakeDirectories(claimed_)) {
      ComplainOfCall("cannot make the folder " + claimed_);
      return connector::kInboxUnreadable;
    }
    const Stamped claim{std::to_string(platform::Now()), std::string(platform::FileNameOf(path))};
    const std::string target = claimed_ + "/" + StampedName(claim);
    if (!platform::RenameFileNoReplace(path, target)) {
      // Another gateway was quicker, or the file went away.
      return connector::kBadMessageId;
    }
    *mail = FetchedMail::Borrowed(target);
    return connector::kOk;
  }

  // A mail marked delivered stays where it is: it made its fax.
  void Release(const std::string& id) override {
    Stamped claim;
    if (FindClaimed(id, &claim)) GiveBackFailed(claim);
  }

  // Keeps the mail in the processed Maildir. When that fails the mail is
  // marked delivered in its claimed name, so that neither this gateway
  // after a restart nor another makes a second fax of it.
  int32_t Delete(const std::string& id) override {
    std::string path;
    Stamped claim;
    std::string name;
    if (FindClaimed(id, &claim)) {
      path = claimed_ + "/" + StampedName(claim);
      name = claim.name;
    } else {
      path = FindWaiting(id);
      if (path.empty()) return connector::kBadMessageId;
      name = std::string(platform::FileNameOf(path));
    }
    if (KeepProcessed(path, name)) return connector::kOk;
    ComplainOfCall("cannot move " + path + " into the processed Maildir " + processed_);
    if (claim.stamp != kDone) {
      const std::string done = claimed_ + "/" + StampedName({kDone, name});
      if (!platform::MakeDirectories(claimed_) || !platform::RenameFileNoReplace(path, done)) {
        ComplainOfCall("cannot mark " + path + " as delivered");
      }
    }
    return connector::kDeleteFailed;
  }

  int32_t MoveToBadmail(const std::string& id) override {
    std::string path;
    Stamped claim;
    if (FindClaimed(id, &claim)) {
      path = claimed_ + "/" + StampedName(claim);
    } else {
      path = FindWaiting(id);
    }
    if (path.empty()) return connector::kBadMessageId;
    if (badmail_.empty()) {
      Complain("Badmail is not set");
      GiveBackFailed(claim);
      return connector::kBadmailFolderFailed;
    }
    if (!MakeMaildir(badmail_)) {
      ComplainOfCall("cannot make the Badmail Maildir " + badmail_);
      GiveBackFailed(claim);
      return connector::kBadmailFolderFailed;
    }
    // The mail keeps its inbox name and subfolder in badmail.
    const std::string name =
        claim.name.empty() ? std::string(platform::FileNameOf(path)) : claim.name;
    const std::string folder =
        claim.name.empty() ? (ParentName(path) == "cur" ? "cur" : "new") : WaitingFolder(name);
    if (!MoveUnderFreeName(path, badmail_ + "/" + folder, name, badmail_ + "/tmp")) {
      ComplainOfCall("cannot move " + path + " into " + badmail_);
      GiveBackFailed(claim);
      return connector::kMoveFailed;
    }
    return connector::kOk;
  }

  int32_t ListProcessed(std::vector<ProcessedMail>* mail) override {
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
    return connector::kOk;
  }

  int32_t PutBack(const std::string& id) override {
    if (!IsMaildirId(id)) return connector::kBadMessageId;
    for (const char* folder : {"cur", "new"}) {
      const std::string dir = processed_ + "/" + folder;
      for (const Stamped& s : StampedFiles(dir)) {
        if (MaildirUniquePart(s.name) != id || StampTime(s.stamp) < 0) continue;
        const std::string from = dir + "/" + StampedName(s);
        if (MoveNoReplace(from, inbox_ + "/" + WaitingFolder(s.name) + "/" + s.name,
                          inbox_ + "/tmp")) {
          return connector::kOk;
        }
        ComplainOfCall("cannot move " + from + " back into the Inbox Maildir " + inbox_);
        return connector::kMoveFailed;
      }
    }
    return connector::kBadMessageId;
  }

 private:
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

  bool KeepProcessed(const std::string& path, const std::string& name) {
    if (!MakeMaildir(processed_)) return false;
    return MoveUnderFreeName(path, processed_ + "/cur",
                             StampedName({std::to_string(platform::Now()), name}),
                             processed_ + "/tmp");
  }

  // A claimed mail back among the waiting ones, under its old name.
  bool GiveBack(const Stamped& claim) {
    const std::string from = claimed_ + "/" + StampedName(claim);
    if (MoveNoReplace(from, inbox_ + "/" + WaitingFolder(claim.name) + "/" + claim.name,
                      inbox_ + "/tmp")) {
      return true;
    }
    ComplainOfCall("cannot give the claimed mail " + from + " back to the inbox");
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
      Complain("the claim on " + s.name + " lapsed after " + std::to_string(claim_timeout_) +
               " seconds (ClaimTimeout); it waits in the inbox again");
      gave_back = GiveBack(s) || gave_back;
    }
    return gave_back;
  }

  // Removes processed mail kept longer than KeepProcessedDays.
  void Prune() {
    const int64_t now = platform::Now();
    if (g_last_prune != INT64_MIN && now - g_last_prune < kPruneEvery && now >= g_last_prune)
      return;
    g_last_prune = now;
    for (const char* folder : {"cur", "new"}) {
      const std::string dir = processed_ + "/" + folder;
      for (const Stamped& s : StampedFiles(dir)) {
        const int64_t at = StampTime(s.stamp);
        const std::string path = dir + "/" + StampedName(s);
        if (at >= 0 && now - at >= keep_seconds_ &&
            platform::FileCalls().unlink(path.c_str()) != 0 && errno != ENOENT) {
          ComplainOfCall("cannot remove " + path + ", kept longer than KeepProcessedDays");
        }
      }
    }
  }

  const std::string inbox_, badmail_, processed_, claimed_;
  const int64_t keep_seconds_, claim_timeout_;
};

}  // namespace

std::unique_ptr<MailStore> MakeMaildirStore(const Settings& settings) {
  return std::make_unique<MaildirStore>(settings);
}

}  // namespace mailbox
