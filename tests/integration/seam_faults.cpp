#include "tests/integration/seam_faults.h"

#include <map>
#include <optional>
#include <set>

#include "platform/files.h"

namespace testing_support {
namespace {

struct State {
  std::optional<SeamFault> fault;
  platform::FileCallTable saved{};
  std::set<int> fds;    // opened on a matching path
  std::set<DIR*> dirs;  // opened on a matching path
  int hits = 0;
};
State& S() {
  static State s;
  return s;
}
const platform::FileCallTable& Real() { return S().saved; }

bool Matches(const char* path) {
  const std::string& where = S().fault->where;
  return where.empty() || (path && std::string(path).find(where) != std::string::npos);
}
// True (errno set, hit counted) when this call is to fail.
bool Fail(Call call, bool matches) {
  if (S().fault->call != call || !matches) return false;
  ++S().hits;
  errno = S().fault->error;
  return true;
}

int Open(const char* path, int flags, mode_t mode) {
  if (Fail(Call::kOpen, Matches(path))) return -1;
  const int fd = Real().open(path, flags, mode);
  if (fd >= 0) {
    if (Matches(path))
      S().fds.insert(fd);
    else
      S().fds.erase(fd);
  }
  return fd;
}
ssize_t Read(int fd, void* buf, size_t n) {
  if (Fail(Call::kRead, S().fds.count(fd) > 0)) return -1;
  return Real().read(fd, buf, n);
}
ssize_t Write(int fd, const void* buf, size_t n) {
  if (Fail(Call::kWrite, S().fds.count(fd) > 0)) return -1;
  return Real().write(fd, buf, n);
}
int Fsync(int fd) {
  if (Fail(Call::kFsync, S().fds.count(fd) > 0)) return -1;
  return Real().fsync(fd);
}
int Unlink(const char* path) {
  if (Fail(Call::kUnlink, Matches(path))) return -1;
  return Real().unlink(path);
}
int Rename(const char* from, const char* to) {
  if (Fail(Call::kRename, Matches(from) || Matches(to))) return -1;
  return Real().rename(from, to);
}
int RenameNoReplace(const char* from, const char* to) {
  if (Fail(Call::kRenameNoReplace, Matches(from) || Matches(to))) return -1;
  return Real().rename_noreplace(from, to);
}
int Link(const char* from, const char* to) {
  if (Fail(Call::kLink, Matches(from) || Matches(to))) return -1;
  return Real().link(from, to);
}
int Mkdir(const char* path, mode_t mode) {
  if (Fail(Call::kMkdir, Matches(path))) return -1;
  return Real().mkdir(path, mode);
}
int Rmdir(const char* path) {
  if (Fail(Call::kRmdir, Matches(path))) return -1;
  return Real().rmdir(path);
}
DIR* Opendir(const char* path) {
  if (Fail(Call::kOpendir, Matches(path))) return nullptr;
  DIR* d = Real().opendir(path);
  if (d && Matches(path)) S().dirs.insert(d);
  return d;
}
struct dirent* Readdir(DIR* d) {
  if (Fail(Call::kReaddir, S().dirs.count(d) > 0)) return nullptr;
  return Real().readdir(d);
}
int Closedir(DIR* d) {
  S().dirs.erase(d);
  return Real().closedir(d);
}
char* Realpath(const char* path, char* out) {
  if (Fail(Call::kRealpath, Matches(path))) return nullptr;
  return Real().realpath(path, out);
}
char* Getcwd(char* buf, size_t size) {
  if (Fail(Call::kGetcwd, true)) return nullptr;
  return Real().getcwd(buf, size);
}
int Gethostname(char* buf, size_t size) {
  if (Fail(Call::kGethostname, true)) return -1;
  return Real().gethostname(buf, size);
}
int ClockGettime(clockid_t clock, struct timespec* ts) {
  if (Fail(Call::kClockGettime, true)) return -1;
  return Real().clock_gettime(clock, ts);
}
pid_t Getpid() { return Real().getpid(); }  // cannot fail; counted only

}  // namespace

ScopedSeamFault::ScopedSeamFault(SeamFault fault) {
  State& s = S();
  s.saved = platform::FileCalls();
  s.fault = std::move(fault);
  s.hits = 0;
  s.fds.clear();
  s.dirs.clear();
  platform::FileCallTable& t = platform::FileCalls();
  t.open = Open;
  t.read = Read;
  t.write = Write;
  t.fsync = Fsync;
  t.unlink = Unlink;
  t.rename = Rename;
  t.rename_noreplace = RenameNoReplace;
  t.link = Link;
  t.mkdir = Mkdir;
  t.rmdir = Rmdir;
  t.opendir = Opendir;
  t.readdir = Readdir;
  t.closedir = Closedir;
  t.realpath = Realpath;
  t.getcwd = Getcwd;
  t.gethostname = Gethostname;
  t.clock_gettime = ClockGettime;
  t.getpid = Getpid;
}

ScopedSeamFault::~ScopedSeamFault() {
  platform::FileCalls() = S().saved;
  S().fault.reset();
}

int ScopedSeamFault::hits() const { return S().hits; }

const char* CallName(Call call) {
  static const std::map<Call, const char*> names = {
      {Call::kOpen, "open"},
      {Call::kRead, "read"},
      {Call::kWrite, "write"},
      {Call::kFsync, "fsync"},
      {Call::kUnlink, "unlink"},
      {Call::kRename, "rename"},
      {Call::kRenameNoReplace, "rename without replace"},
      {Call::kLink, "link"},
      {Call::kMkdir, "mkdir"},
      {Call::kRmdir, "rmdir"},
      {Call::kOpendir, "opendir"},
      {Call::kReaddir, "readdir"},
      {Call::kRealpath, "realpath"},
      {Call::kGetcwd, "getcwd"},
      {Call::kGethostname, "gethostname"},
      {Call::kClockGettime, "clock_gettime"},
      {Call::kGetpid, "getpid"},
  };
  return names.at(call);
}

}  // namespace testing_support
