// Where mailgate finds the driver and the component registry, in the build
// tree and once installed:
//
//   build/bin/mailgate            build/bin/$28eo32.so          (beside it)
//   /usr/bin/mailgate             /usr/lib/mailgate/$28eo32.so  (../lib/mailgate)
//
// The libraries themselves are found by RUNPATH, never LD_LIBRARY_PATH.
#pragma once

#include <string>

namespace gateway {

// The directory mailgate's own executable is in.
std::string ExecutableDir();

// The driver library beside mailgate when there is one, else the one in the
// installed library folder.
std::string DefaultDriverPath();

// An installation under another prefix than /usr keeps its registry under
// that prefix: point the component system at it unless COMPONENT_REGISTRY
// says otherwise. A build tree keeps the system's default.
void UseInstalledRegistry();

}  // namespace gateway
