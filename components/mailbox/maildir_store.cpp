#include "components/mailbox/maildir_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <tuple>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "connector/contract.h"
#include "platform/files.h"

namespace mailbox {
namespace {

struct Candidate {
  int64_t time;
  std::string name;
  std::string path;
};

bool Exists(const std::string& path) {
  struct stat st;
  return platform::FileCalls().lstat(path.c_str(), &st) == 0;
}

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

std::string ParentName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const size_t before = path.rfind('/', slash - 1);
  return path.substr(before == std::string::npos ? 0 : before + 1,
                     slash - (before == std::string::npos ? 0 : before + 1));
}

}  // namespace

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
      if (!IsSafeMessageId(MaildirUniquePart(name))) continue;
      const std::string path = dir + "/" + name;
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
  if (!ok || Exists(target) || platform::FileCalls().rename(tmp.c_str(), target.c_str()) != 0) {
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
  const std::string name(platform::FileNameOf(path));
  std::string target = maildir + "/" + folder + "/" + name;
  for (int n = 2; Exists(target) && n < 1000; ++n) {
    const size_t colon = name.find(':');
    target = maildir + "/" + folder + "/" + name.substr(0, colon) + "." + std::to_string(n) +
             (colon == std::string::npos ? "" : name.substr(colon));
  }
  if (Exists(target)) return false;
  if (platform::FileCalls().rename(path.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy through tmp/ so no half mail shows in the
  // target, and remove the original only when the copy is in place.
  const std::string tmp = maildir + "/tmp/" + NewUniqueName();
  if (!platform::CopyFile(path, tmp, true)) return false;
  if (platform::FileCalls().rename(tmp.c_str(), target.c_str()) != 0) {
    platform::FileCalls().unlink(tmp.c_str());
    return false;
  }
  if (platform::FileCalls().unlink(path.c_str()) != 0) {
    // The original stays, so the copy goes: one mail must not be both
    // waiting in the inbox and sitting in the target.
    platform::FileCalls().unlink(target.c_str());
    return false;
  }
  return true;
}

namespace {

class MaildirStore : public MailStore {
 public:
  MaildirStore(std::string inbox, std::string badmail)
      : inbox_(std::move(inbox)), badmail_(std::move(badmail)) {}

  int32_t Check() override {
    if (!platform::IsDirectory(inbox_ + "/new")) {
      Complain("Inbox is not set or is not a Maildir (no new/ folder)");
      return connector::kInboxUnreadable;
    }
    if (!badmail_.empty() && !MakeMaildir(badmail_)) {
      Complain("cannot make the Badmail Maildir " + badmail_);
      return connector::kBadmailFolderFailed;
    }
    return connector::kOk;
  }

  int32_t List(std::vector<ListedMail>* mail) override {
    mail->clear();
    std::vector<StoredMail> stored;
    if (!ListMaildir(inbox_, &stored)) {
      Complain("cannot read the Inbox Maildir " + inbox_);
      return connector::kInboxUnreadable;
    }
    for (StoredMail& m : stored) {
      const int64_t size = platform::FileSize(m.path);
      mail->push_back({std::move(m.id), size > 0 ? static_cast<uint64_t>(size) : 0});
    }
    return connector::kOk;
  }

  int32_t Fetch(const std::string& id, FetchedMail* mail) override {
    const std::string path = Find(id);
    if (path.empty()) return connector::kBadMessageId;
    *mail = FetchedMail::Borrowed(path);
    return connector::kOk;
  }

  int32_t Delete(const std::string& id) override {
    const std::string path = Find(id);
    if (path.empty()) return connector::kBadMessageId;
    if (platform::FileCalls().unlink(path.c_str()) != 0) {
      Complain("cannot delete " + path);
      return connector::kDeleteFailed;
    }
    return connector::kOk;
  }

  int32_t MoveToBadmail(const std::string& id) override {
    const std::string path = Find(id);
    if (path.empty()) return connector::kBadMessageId;
    if (badmail_.empty() || !MakeMaildir(badmail_)) {
      Complain("Badmail is not set or its Maildir cannot be made");
      return connector::kBadmailFolderFailed;
    }
    if (!MoveIntoMaildir(path, badmail_)) {
      Complain("cannot move " + path + " into " + badmail_);
      return connector::kMoveFailed;
    }
    return connector::kOk;
  }

 private:
  // The inbox file of a mail; "" for an identifier that names none, or that
  // could name anything but a file directly inside the inbox.
  std::string Find(const std::string& id) const {
    return IsSafeMessageId(id) ? FindMail(inbox_, id) : std::string();
  }

  const std::string inbox_, badmail_;
};

}  // namespace

std::unique_ptr<MailStore> MakeMaildirStore(const Settings& settings) {
  return std::make_unique<MaildirStore>(settings.inbox, settings.badmail);
}

}  // namespace mailbox
