// Making one system call fail through the platform's seam, on the paths a
// test names, for the table tests of faults: "every rename into Badmail
// fails with EIO", "the fsync of a file in the outbox fails".
#pragma once

#include <cerrno>
#include <string>

namespace testing_support {

enum class Call {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kUnlink,
  kRename,
  kRenameNoReplace,
  kLink,
  kMkdir,
  kRmdir,
  kOpendir,
  kReaddir,
  kRealpath,
  kGetcwd,
  kGethostname,
  kClockGettime,
  kGetpid,
};

// A call of kind `call` on a path containing `where` fails with `error`
// (any path when `where` is empty). Calls that take a descriptor (read,
// write, fsync) or a directory stream (readdir) fail when it was opened on
// such a path; renames and links match on either name.
struct SeamFault {
  Call call;
  std::string where;
  int error = EIO;
};

// Installs the fault for its lifetime; the seam is whole again after.
class ScopedSeamFault {
 public:
  explicit ScopedSeamFault(SeamFault fault);
  ~ScopedSeamFault();
  ScopedSeamFault(const ScopedSeamFault&) = delete;
  ScopedSeamFault& operator=(const ScopedSeamFault&) = delete;
  // How many calls the fault has failed so far.
  int hits() const;
};

const char* CallName(Call call);

}  // namespace testing_support
