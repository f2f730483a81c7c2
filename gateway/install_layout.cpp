/*
 * Finds the driver library and component registry from the executable's directory: a driver file
 * beside the executable marks a build tree and is used as is; otherwise the installed layout
 * applies.
 */
#include "gateway/install_layout.h"

#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/library.h"

#ifndef MAILGATE_LIBDIR_FROM_BINDIR
#define MAILGATE_LIBDIR_FROM_BINDIR "../lib/mailgate"
#endif
#ifndef MAILGATE_SYSCONFDIR
#define MAILGATE_SYSCONFDIR "/etc/mailgate"
#endif

namespace gateway {
namespace {

constexpr char kDriverName[] = "$28eo32.so";

// True when no driver file sits beside the executable, which marks an installed layout.
bool Installed() { return !platform::IsRegularFile(ExecutableDir() + "/" + kDriverName); }

}  // namespace

std::string ExecutableDir() { return platform::ProgramDirectory(); }

std::string DefaultDriverPath() {
  std::string dir = ExecutableDir();
  if (!Installed()) return dir + "/" + kDriverName;
  // "../lib/mailgate" from /usr/bin is /usr/lib/mailgate, as messages show it.
  std::string relative = MAILGATE_LIBDIR_FROM_BINDIR;
  // Each leading "../" drops one trailing component of dir, stopping once dir has no slash left.
  while (relative.compare(0, 3, "../") == 0 && dir.rfind('/') != std::string::npos) {
    dir.erase(dir.rfind('/'));
    relative.erase(0, 3);
  }
  return dir + "/" + relative + "/" + kDriverName;
}

void UseInstalledRegistry() {
  if (std::strcmp(MAILGATE_SYSCONFDIR, "/etc/mailgate") == 0 || !Installed()) return;
  // Overwrite flag 0 keeps any COMPONENT_REGISTRY already set.
  setenv("COMPONENT_REGISTRY", MAILGATE_SYSCONFDIR "/components.reg", 0);
}

}  // namespace gateway
