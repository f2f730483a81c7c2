// The one way the mailbox connector's parts explain a problem: one line on
// standard error for the person running the gateway. Callers pass paths,
// setting names and libraries' fixed texts; never a secret.
#pragma once

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "platform/files.h"

namespace mailbox {

// While one lives, an explanation already told in this process is not told
// again: a host that makes a driver object per poll runs a failed start-up's
// connection test with each, and would repeat its reason at every poll.
// (The connector's calls all come on the service's thread.)
class TellOnce {
 public:
  TellOnce() { ++Depth(); }
  ~TellOnce() { --Depth(); }
  TellOnce(const TellOnce&) = delete;
  TellOnce& operator=(const TellOnce&) = delete;
  static int& Depth() {
    static int depth = 0;
    return depth;
  }
};

inline void Complain(const std::string& what) {
  static std::set<std::string> told;
  if (TellOnce::Depth() > 0 && !told.insert(what).second) return;
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

// For a system call that failed just now: the line ends with the system's
// reason.
inline void ComplainOfCall(const std::string& what, int error = errno) {
  Complain(what + ": " + platform::ErrorText(error));
}

}  // namespace mailbox
