#include "gateway/install_layout.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/files.h"

#ifndef MAILGATE_LIBDIR_FROM_BINDIR
#define MAILGATE_LIBDIR_FROM_BINDIR "../lib/mailgate"
#endif
#ifndef MAILGATE_SYSCONFDIR
#define MAILGATE_SYSCONFDIR "/etc/mailgate"
#endif

namespace gateway {
namespace {

constexpr char kDriverName[] = "$28eo32.so";

bool Installed() { return !platform::IsRegularFile(ExecutableDir() + "/" + kDriverName); }

}  // namespace

std::string ExecutableDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

std::string DefaultDriverPath() {
  std::string dir = ExecutableDir();
  if (!Installed()) return dir + "/" + kDriverName;
  // "../lib/mailgate" from /usr/bin is /usr/lib/mailgate, as messages show it.
  std::string relative = MAILGATE_LIBDIR_FROM_BINDIR;
  while (relative.compare(0, 3, "../") == 0 && dir.rfind('/') != std::string::npos) {
    dir.erase(dir.rfind('/'));
    relative.erase(0, 3);
  }
  return dir + "/" + relative + "/" + kDriverName;
}

void UseInstalledRegistry() {
  if (std::strcmp(MAILGATE_SYSCONFDIR, "/etc/mailgate") == 0 || !Installed()) return;
  setenv("COMPONENT_REGISTRY", MAILGATE_SYSCONFDIR "/components.reg", 0);
}

}  // namespace gateway
