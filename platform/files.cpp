#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "platform/text.h"

namespace platform {
namespace {

// Owner of an open directory stream, closed through the seam.
struct DirectoryCloser {
  void operator()(DIR* d) const { FileCalls().closedir(d); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// A path as the system spells it. Callers hand the seam code-page text, as
// the system's ANSI file calls take it, while names on this disk are UTF-8;
// the ANSI calls convert to the file system's own encoding at the call, and
// so do the real entries here. A path of plain ASCII, nearly every one, is
// passed on as it is.
class OnDisk {
 public:
  explicit OnDisk(const char* ansi) : path_(ansi) {
    for (const char* p = ansi; p && *p; ++p) {
      if (static_cast<unsigned char>(*p) >= 0x80) {
        utf8_ = AnsiToUtf8(ansi);
        path_ = utf8_.c_str();
        break;
      }
    }
  }
  OnDisk(const OnDisk&) = delete;
  OnDisk& operator=(const OnDisk&) = delete;
  const char* c_str() const { return path_; }

 private:
  const char* path_;
  std::string utf8_;
};

// A name the system gave back, turned into the code page where it stands
// ('?' for a character the code page lacks, as the ANSI calls give it). The
// code-page text is never longer than the UTF-8 it comes from. Returns the
// new length; the text stays terminated when it was.
size_t ToCodePageInPlace(char* text, size_t length) {
  size_t i = 0;
  while (i < length && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == length) return length;
  const std::string ansi = Utf8ToAnsi(std::string_view(text, length));
  std::memcpy(text, ansi.data(), ansi.size());
  if (ansi.size() < length) text[ansi.size()] = '\0';
  return ansi.size();
}

int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(OnDisk(path).c_str(), flags, mode);
}
int RealStat(const char* path, struct stat* st) { return ::stat(OnDisk(path).c_str(), st); }
int RealLstat(const char* path, struct stat* st) { return ::lstat(OnDisk(path).c_str(), st); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealUnlink(const char* path) { return ::unlink(OnDisk(path).c_str()); }
int RealRename(const char* from, const char* to) {
  return ::rename(OnDisk(from).c_str(), OnDisk(to).c_str());
}
int RealRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, OnDisk(from).c_str(), AT_FDCWD, OnDisk(to).c_str(),
                     RENAME_NOREPLACE);
}
int RealLink(const char* from, const char* to) {
  return ::link(OnDisk(from).c_str(), OnDisk(to).c_str());
}
int RealChmod(const char* path, mode_t mode) { return ::chmod(OnDisk(path).c_str(), mode); }
int RealMkdir(const char* path, mode_t mode) { return ::mkdir(OnDisk(path).c_str(), mode); }
int RealRmdir(const char* path) { return ::rmdir(OnDisk(path).c_str()); }
DIR* RealOpendir(const char* path) { return ::opendir(OnDisk(path).c_str()); }
struct dirent* RealReaddir(DIR* dir) {
  struct dirent* e = ::readdir(dir);
  if (e) ToCodePageInPlace(e->d_name, std::strlen(e->d_name));
  return e;
}
char* RealRealpath(const char* path, char* resolved) {
  char* out = ::realpath(OnDisk(path).c_str(), resolved);
  if (out) ToCodePageInPlace(out, std::strlen(out));
  return out;
}
char* RealGetcwd(char* buf, size_t size) {
  char* out = ::getcwd(buf, size);
  if (out) ToCodePageInPlace(out, std::strlen(out));
  return out;
}
int RealChdir(const char* path) { return ::chdir(OnDisk(path).c_str()); }
ssize_t RealReadlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(OnDisk(path).c_str(), buf, size);
  return n > 0 ? static_cast<ssize_t>(ToCodePageInPlace(buf, static_cast<size_t>(n))) : n;
}
pid_t RealGetpid() { return ::getpid(); }
uid_t RealGeteuid() { return ::geteuid(); }
int RealPrctl(int option, unsigned long arg2) { return ::prctl(option, arg2, 0UL, 0UL, 0UL); }

FileCallTable MakeReal() {
  FileCallTable t;
  t.open = RealOpen;
  t.read = ::read;
  t.write = ::write;
  t.close = ::close;
  t.fsync = ::fsync;
  t.unlink = RealUnlink;
  t.rename = RealRename;
  t.rename_noreplace = RealRenameNoReplace;
  t.link = RealLink;
  t.flock = ::flock;
  t.ftruncate = ::ftruncate;
  t.fstat = RealFstat;
  t.lstat = RealLstat;
  t.stat = RealStat;
  t.lseek = ::lseek;
  t.mkdir = RealMkdir;
  t.rmdir = RealRmdir;
  t.opendir = RealOpendir;
  t.readdir = RealReaddir;
  t.closedir = ::closedir;
  t.realpath = RealRealpath;
  t.getcwd = RealGetcwd;
  t.chdir = RealChdir;
  t.readlink = RealReadlink;
  t.gethostname = ::gethostname;
  t.clock_gettime = ::clock_gettime;
  t.getpid = RealGetpid;
  t.geteuid = RealGeteuid;
  t.prctl = RealPrctl;
  t.chmod = RealChmod;
  return t;
}

// Made on first use, so a caller during another library's start-up finds it ready.
const FileCallTable& RealTable() {
  static const FileCallTable table = MakeReal();
  return table;
}

// Every name in a directory but "." and "..", through the seam.
bool ReadNames(const std::string& dir, std::vector<std::string>* names) {
  Directory d(FileCalls().opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return false;
  errno = 0;
  while (struct dirent* e = FileCalls().readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
    errno = 0;
  }
  // readdir gives null both at the end and on an error; only errno tells.
  const int error = errno;
  d.reset();
  errno = error;
  return error == 0;
}

// Closes and keeps errno as the failure that led here.
void CloseQuietly(int fd) {
  const int saved = errno;
  FileCalls().close(fd);
  errno = saved;
}

bool Exists(std::string_view path) {
  struct stat st;
  return FileCalls().lstat(std::string(path).c_str(), &st) == 0;
}

// The entry of `dir` whose name equals `name` ignoring ASCII case; empty when
// there is none. Several entries may match on a case-sensitive disk: the
// first that readdir gives is taken, as nothing orders them better.
std::string FindIgnoringCase(const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  ReadNames(dir, &names);
  for (const std::string& entry : names) {
    if (EqualsIgnoringCase(entry, name)) return entry;
  }
  return {};
}

// The folder found ignoring case, the name kept as written.
std::string WithFolderResolved(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const size_t cut = p.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return p;
  return ResolvePath(p.substr(0, cut)) + p.substr(cut);
}

}  // namespace

FileCallTable& FileCalls() {
  static FileCallTable table = RealTable();
  return table;
}

const FileCallTable& RealFileCalls() { return RealTable(); }

std::string ResolvePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || Exists(p)) return p;

  // Most misses are a new name in a folder spelled as on disk: then only
  // that folder needs a look, not every folder above it.
  const size_t cut = p.find_last_of('/');
  const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  if (!name.empty() && name != "." && name != "..") {
    const std::string folder = cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
    if (folder.empty() || folder == "/" ||
        Exists(std::string_view(folder).substr(0, folder.size() - 1))) {
      const std::string match = FindIgnoringCase(folder, name);
      return folder + (match.empty() ? name : match);
    }
  }

  // Walk the components, keeping each that exists as written and looking up
  // the others ignoring case.
  std::string out;
  size_t pos = 0;
  if (p[0] == '/') {
    out = "/";
    pos = 1;
  }
  bool lost = false;  // once a component is missing, the rest cannot exist
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string comp = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty()) continue;
    std::string candidate = out + comp;
    if (!lost && comp != "." && comp != ".." && !Exists(candidate)) {
      std::string match = FindIgnoringCase(out, comp);
      if (!match.empty()) {
        candidate = out + match;
      } else {
        lost = true;
      }
    }
    out = candidate;
    if (slash < p.size()) out += '/';
  }
  return out;
}

std::string_view FileNameOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

File::~File() {
  if (fd_ >= 0) FileCalls().close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) FileCalls().close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::Open(std::string_view path, Mode mode, Share share) {
  const std::string resolved = ResolvePath(path);
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreateEmpty:
      // Not O_TRUNC: another holder's data must survive a refused open.
      flags |= O_WRONLY | O_CREAT;
      break;
    case Mode::kAppendCreate:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::kWriteNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case Mode::kWriteNewPrivate:
      // O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Mode::kReadRegular:
      flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
  }
  const int fd =
      FileCalls().open(resolved.c_str(), flags, mode == Mode::kWriteNewPrivate ? 0600 : 0644);
  if (fd < 0) return File();
  if (mode == Mode::kReadRegular) {
    struct stat st;
    if (FileCalls().fstat(fd, &st) != 0) {
      CloseQuietly(fd);
      return File();
    }
    if (!S_ISREG(st.st_mode)) {
      FileCalls().close(fd);
      errno = EINVAL;
      return File();
    }
  }
  if (share == Share::kExclusive && FileCalls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    CloseQuietly(fd);
    return File();
  }
  if (mode == Mode::kCreateEmpty) {
    // Truncating makes some file systems (ext4) write the new data out at
    // close, as if replacing a file; a file that is already empty is left.
    struct stat st;
    if (FileCalls().fstat(fd, &st) != 0 || (st.st_size != 0 && FileCalls().ftruncate(fd, 0) != 0)) {
      CloseQuietly(fd);
      return File();
    }
  }
  return File(fd);
}

File File::CreateNew(std::string_view path) {
  const int fd = FileCalls().open(WithFolderResolved(path).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  return fd < 0 ? File() : File(fd);
}

ssize_t File::Read(void* buf, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = FileCalls().read(fd_, buf, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool File::ReadToEnd(std::string* out) {
  out->clear();
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // Size the buffer from the file's length so a large body is read with one
  // allocation; the loop still copes with a file that grows or shrinks.
  struct stat st;
  size_t chunk = 1 << 16;
  if (FileCalls().fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t here = FileCalls().lseek(fd_, 0, SEEK_CUR);
    if (here >= 0 && here < st.st_size) chunk = static_cast<size_t>(st.st_size - here) + 1;
  }
  size_t used = 0;
  for (;;) {
    // Grow only when full: the byte reserved beyond the known length is what
    // finds the end, so a body is read without a second, doubling allocation.
    if (used == out->size()) out->resize(used + chunk);
    ssize_t n = Read(&(*out)[used], out->size() - used);
    if (n < 0) {
      out->resize(used);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    chunk = 1 << 16;
  }
  out->resize(used);
  return true;
}

bool File::Write(std::string_view data) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  while (!data.empty()) {
    ssize_t n = FileCalls().write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool File::SeekToEnd() { return fd_ >= 0 && FileCalls().lseek(fd_, 0, SEEK_END) >= 0; }

bool File::Sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return FileCalls().fsync(fd_) == 0;
}

bool File::Close() {
  if (fd_ < 0) return true;
  // Never retried: after EINTR the descriptor may already be gone and reused.
  const int rc = FileCalls().close(fd_);
  fd_ = -1;
  return rc == 0;
}

namespace {

// Copies `from` into `out`, newly opened at `dest`; removes it on failure.
bool CopyInto(File in, File out, const std::string& dest) {
  if (!in.IsOpen() || !out.IsOpen()) {
    // The caller reads why from errno (a name taken, say): closing the
    // other file must not change it.
    const int error = errno;
    in.Close();
    out.Close();
    errno = error;
    return false;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = in.Read(buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 || !out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      const int error = errno;
      out.Close();
      FileCalls().unlink(dest.c_str());
      errno = error;
      return false;
    }
  }
  if (!out.Close()) {
    const int error = errno;
    FileCalls().unlink(dest.c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists) {
  File in = File::Open(from, File::Mode::kRead, File::Share::kShared);
  if (!in.IsOpen()) return false;
  const std::string dest = ResolvePath(to);
  File out = File::Open(dest, fail_if_exists ? File::Mode::kWriteNew : File::Mode::kCreateEmpty,
                        File::Share::kExclusive);
  return CopyInto(std::move(in), std::move(out), dest);
}

bool CopyToNewName(std::string_view from, std::string_view to) {
  File in = File::Open(from, File::Mode::kRead, File::Share::kShared);
  if (!in.IsOpen()) return false;
  const std::string dest = WithFolderResolved(to);
  return CopyInto(std::move(in), File::CreateNew(dest), dest);
}

bool RemoveFile(std::string_view path) {
  return FileCalls().unlink(ResolvePath(path).c_str()) == 0;
}

bool RenameFile(std::string_view from, std::string_view to) {
  return FileCalls().rename(ResolvePath(from).c_str(), ResolvePath(to).c_str()) == 0;
}

namespace {

bool RenameNoReplaceResolved(const std::string& f, const std::string& t) {
  if (FileCalls().rename_noreplace(f.c_str(), t.c_str()) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails when the name is
  // taken, which gives the same guarantee.
  if (FileCalls().link(f.c_str(), t.c_str()) != 0) return false;
  FileCalls().unlink(f.c_str());
  return true;
}

}  // namespace

bool RenameFileNoReplace(std::string_view from, std::string_view to) {
  return RenameNoReplaceResolved(ResolvePath(from), ResolvePath(to));
}

int64_t FileSize(std::string_view path) {
  struct stat st;
  if (FileCalls().stat(ResolvePath(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsRegularFile(std::string_view path) {
  struct stat st;
  return FileCalls().lstat(ResolvePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return FileCalls().stat(ResolvePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

FileStatus StatusOfResolved(const std::string& resolved, bool follow_link) {
  struct stat st;
  FileStatus out;
  const int rc = follow_link ? FileCalls().stat(resolved.c_str(), &st)
                             : FileCalls().lstat(resolved.c_str(), &st);
  if (rc != 0) return out;
  out.exists = true;
  out.regular = S_ISREG(st.st_mode);
  out.symlink = S_ISLNK(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.links = static_cast<uint64_t>(st.st_nlink);
  out.size = static_cast<int64_t>(st.st_size);
  out.mode = st.st_mode & 07777;
  return out;
}

// What open(2) gives a file this process makes: 0644 less the umask. The
// system tells the umask only by changing it, so it is read from the
// process's status, once: a service sets it before it makes files.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    unsigned long mask = 022;
    const int fd = FileCalls().open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
      char buf[4096];
      const ssize_t n = FileCalls().read(fd, buf, sizeof buf - 1);
      FileCalls().close(fd);
      if (n > 0) {
        buf[n] = '\0';
        if (const char* at = std::strstr(buf, "\nUmask:")) mask = std::strtoul(at + 7, nullptr, 8);
      }
    }
    return static_cast<mode_t>(0644 & ~mask);
  }();
  return mode;
}

}  // namespace

FileStatus StatusOf(std::string_view path, bool follow_link) {
  return StatusOfResolved(ResolvePath(path), follow_link);
}

MoveResult MoveToNewName(std::string_view from, std::string_view to) {
  const std::string f = ResolvePath(from), t = WithFolderResolved(to);
  const FileStatus source = StatusOfResolved(f, false);
  if (!source.regular || source.links != 1) return MoveResult::kCopyInstead;
  // A new name, unlike one renamed over, makes ext4 write out no data.
  if (!RenameNoReplaceResolved(f, t)) {
    return errno == EEXIST ? MoveResult::kTaken : MoveResult::kCopyInstead;
  }
  // The data is in place whatever this gives; a file that keeps the
  // sender's mode is still the mail's file.
  const mode_t made = NewFileMode();
  if (source.mode != made) FileCalls().chmod(t.c_str(), made);
  return MoveResult::kMoved;
}

bool NameFreeIn(std::string_view folder, std::string_view name) {
  std::string dir = ResolvePath(folder);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  struct stat st;
  if (FileCalls().lstat((dir + std::string(name)).c_str(), &st) == 0) return false;
  if (errno != ENOENT) return false;
  return StatusOfResolved(dir.empty() ? "." : dir, true).directory;
}

}  // namespace platform

namespace platform {

bool ListDirectory(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (ReadNames(ResolvePath(path), names)) return true;
  const int error = errno;
  names->clear();
  errno = error;
  return false;
}

std::string CanonicalPath(std::string_view path) {
  char* resolved = FileCalls().realpath(ResolvePath(path).c_str(), nullptr);
  if (!resolved) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool RemoveEmptyDirectory(std::string_view path) {
  return FileCalls().rmdir(ResolvePath(path).c_str()) == 0;
}

std::string CurrentDirectory() {
  char buf[4096];
  return FileCalls().getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool ReadWholeFile(std::string_view path, std::string* text) {
  text->clear();
  File file = File::Open(path, File::Mode::kRead, File::Share::kShared);
  if (file.IsOpen() && file.ReadToEnd(text)) return true;
  const int error = errno;
  text->clear();
  errno = error;
  return false;
}

std::string AbsolutePath(std::string_view value) {
  if (value.empty()) return std::string();
  std::string path = ResolvePath(value);
  if (path[0] != '/') {
    const std::string cwd = CurrentDirectory();
    if (!cwd.empty()) path = cwd + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool ChangeDirectory(std::string_view path) {
  return FileCalls().chdir(ResolvePath(path).c_str()) == 0;
}

std::string LinkTarget(std::string_view path) {
  char buf[4096];
  const ssize_t n = FileCalls().readlink(std::string(path).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string HostName() {
  char buf[256] = "";
  if (FileCalls().gethostname(buf, sizeof buf - 1) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

bool MakeDirectories(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  // Mostly only the last folder is missing: one call makes it.
  if (!resolved.empty() && FileCalls().mkdir(resolved.c_str(), 0755) == 0) return true;
  int error = 0;  // the last mkdir's reason, which says why better than the stat below
  for (size_t pos = 1; pos <= resolved.size(); ++pos) {
    if (pos == resolved.size() || resolved[pos] == '/') {
      const std::string prefix = resolved.substr(0, pos);
      // EEXIST and the like are judged below.
      error = FileCalls().mkdir(prefix.c_str(), 0755) == 0 ? 0 : errno;
    }
  }
  if (IsDirectory(resolved)) return true;
  if (error != 0 && error != EEXIST) errno = error;
  return false;
}

bool MakePrivateDirectory(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  return !resolved.empty() && FileCalls().mkdir(resolved.c_str(), 0700) == 0;
}

bool SyncDirectory(std::string_view path) {
  const std::string resolved = ResolvePath(path);
  const int fd = FileCalls().open(resolved.empty() ? "." : resolved.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = FileCalls().fsync(fd) == 0;
  CloseQuietly(fd);
  return ok;
}

struct timespec WallTime() {
  struct timespec ts {};
  if (FileCalls().clock_gettime(CLOCK_REALTIME, &ts) != 0) ts = {};
  return ts;
}

pid_t ProcessId() { return FileCalls().getpid(); }

uid_t EffectiveUser() { return FileCalls().geteuid(); }

bool ForbidCoreDumps() { return FileCalls().prctl(PR_SET_DUMPABLE, 0) == 0; }

std::string ErrorText(int error) {
  char buf[256];
  // The GNU strerror_r may answer with a static text instead of filling buf.
  return ::strerror_r(error, buf, sizeof buf);
}

}  // namespace platform
