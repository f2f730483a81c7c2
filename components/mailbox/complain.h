// The one way the mailbox connector's parts explain a problem: one line on
// standard error for the person running the gateway. Callers pass paths,
// setting names and libraries' fixed texts; never a secret.
#pragma once

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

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

// While set, explanations are kept here instead of told: the connector holds
// back what a call says while its server is known to be lost, and tells it
// (TellNow) only when the call's outcome is news (mailbox_connector.cpp).
inline std::vector<std::string>*& HeldComplaints() {
  static std::vector<std::string>* held = nullptr;
  return held;
}

inline void TellNow(const std::string& what) {
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

inline void Complain(const std::string& what) {
  static std::set<std::string> told;
  if (TellOnce::Depth() > 0 && !told.insert(what).second) return;
  if (std::vector<std::string>* held = HeldComplaints()) {
    held->push_back(what);
    return;
  }
  TellNow(what);
}

// For a system call that failed just now: the line ends with the system's
// reason.
inline void ComplainOfCall(const std::string& what, int error = errno) {
  Complain(what + ": " + platform::ErrorText(error));
}

}  // namespace mailbox
