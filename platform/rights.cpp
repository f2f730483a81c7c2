#include "platform/rights.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files.h"

namespace platform {
namespace {

bool InGroup(gid_t gid) {
  if (gid == getegid()) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  return n > 0 && std::find(groups, groups + n, gid) != groups + n;
}

}  // namespace

Rights RightsOf(const std::string& path) {
  Rights r;
  struct stat st;
  if (FileCalls().stat(path.c_str(), &st) != 0) return r;
  r.exists = true;
  r.directory = S_ISDIR(st.st_mode);
  r.mode = st.st_mode;
  r.owner = st.st_uid;
  int shift = 0;  // other
  if (st.st_uid == geteuid()) {
    shift = 6;
  } else if (InGroup(st.st_gid)) {
    shift = 3;
  }
  r.read = (st.st_mode >> shift) & 4;
  r.write = (st.st_mode >> shift) & 2;
  r.search = (st.st_mode >> shift) & 1;
  return r;
}

std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string ThisUserName() { return UserName(geteuid()); }

}  // namespace platform
