#include "components/mailbox/durable_file.h"

#include <cerrno>

#include "platform/files.h"

namespace mailbox {
namespace {

constexpr char kTemporarySuffix[] = ".new";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Failed(const std::string& step, std::string* what) {
  *what = step;
  return false;
}

}  // namespace

bool ReplaceFileWhole(const std::string& path, const std::string& text, std::string* what) {
  const std::string folder = FolderOf(path);
  if (text.empty()) {
    if (!platform::RemoveFile(path) && errno != ENOENT)
      return Failed("cannot remove " + path, what);
    if (!platform::SyncDirectory(folder)) return Failed("cannot sync the folder " + folder, what);
    return true;
  }
  const std::string tmp = path + kTemporarySuffix;
  platform::File file = platform::File::Open(tmp, platform::File::Mode::kCreateEmpty,
                                             platform::File::Share::kExclusive);
  if (!file.IsOpen()) return Failed("cannot create " + tmp, what);
  const auto give_up = [&](const std::string& step) {
    const int saved = errno;
    file.Close();
    platform::RemoveFile(tmp);
    errno = saved;
    return Failed(step, what);
  };
  // Readable by the gateway's user alone, whoever made the temporary before.
  if (platform::FileCalls().chmod(tmp.c_str(), 0600) != 0) return give_up("cannot chmod " + tmp);
  if (!file.Write(text)) return give_up("cannot write " + tmp);
  if (!file.Sync()) return give_up("cannot sync " + tmp);
  if (!file.Close()) return give_up("cannot close " + tmp);
  if (!platform::RenameFile(tmp, path)) return give_up("cannot rename " + tmp + " to " + path);
  // The new file is durable only once the folder's entry is on the disk.
  if (!platform::SyncDirectory(folder)) return Failed("cannot sync the folder " + folder, what);
  return true;
}

}  // namespace mailbox
