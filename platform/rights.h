// What the mode bits of a file or folder give the user this process runs
// as, for a set-up check that tells an operator what the service's user may
// do before the service tries.
//
//   RightsOf("/var/lib/mailgate/mailbox/inbox")
//     -> exists, directory, read, write, search; mode 0700, owner mailgate
//   UserName(0) -> "root";  UserName(54321) -> "54321" (no such user)
//
// Root's power to override the bits is not counted: the service runs as
// its own user, and a check run as root should not pass a folder that user
// could not write.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

struct Rights {
  bool exists = false;
  bool directory = false;
  bool read = false, write = false, search = false;
  mode_t mode = 0;
  uid_t owner = 0;
};

// The path's rights (through the file seam's stat, so links are followed);
// all false when it cannot be looked at.
Rights RightsOf(const std::string& path);

// The user's name, or its number when the system knows no name for it.
std::string UserName(uid_t uid);

// The name of the user this process runs as (its effective user).
std::string ThisUserName();

}  // namespace platform
