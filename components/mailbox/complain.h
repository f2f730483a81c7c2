// The one way the mailbox connector's parts explain a problem: one line on
// standard error for the person running the gateway. Callers pass paths,
// setting names and libraries' fixed texts; never a secret.
#pragma once

#include <cstdio>
#include <string>

namespace mailbox {

inline void Complain(const std::string& what) {
  std::fprintf(stderr, "mailbox connector: %s\n", what.c_str());
}

}  // namespace mailbox
