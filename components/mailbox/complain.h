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

// Each explanation once per process: a host that makes a driver object per
// poll retries a failed start-up with each, and would repeat its reason at
// every poll. (The connector's calls all come on the service's thread.)
inline void Complain(const std::string& what) {
  static std::set<std::string> told;
  if (!told.insert(what).second) return;
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

// For a system call that failed just now: the line ends with the system's
// reason.
inline void ComplainOfCall(const std::string& what, int error = errno) {
  Complain(what + ": " + platform::ErrorText(error));
}

}  // namespace mailbox
