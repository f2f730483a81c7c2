// The one way the mailbox connector's parts explain a problem: one line on
// standard error for the person running the gateway. Callers pass paths,
// setting names and libraries' fixed texts; never a secret.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/files.h"

namespace mailbox {

inline void Complain(const std::string& what) {
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

// For a system call that failed just now: the line ends with the system's
// reason.
inline void ComplainOfCall(const std::string& what, int error = errno) {
  Complain(what + ": " + platform::ErrorText(error));
}

}  // namespace mailbox
