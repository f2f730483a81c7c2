// Preloaded into a real mailgate (LD_PRELOAD) by the crash tests: counts the
// calls that go through the platform's system-call seam and kills the
// process with SIGKILL just before call number SEAM_KILL_AT, so a test can
// stop a poll at any step between two system calls. With SEAM_COUNT_FILE set
// the count of calls is written there when the process ends normally.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"

namespace {

platform::FileCallTable g_real;
long g_calls = 0;
long g_kill_at = 0;

void Tick() {
  if (++g_calls == g_kill_at) ::raise(SIGKILL);
}

#define COUNTED(member)            \
  t.member = [](auto... args) {    \
    Tick();                        \
    return g_real.member(args...); \
  }

__attribute__((constructor)) void Install() {
  const char* at = std::getenv("SEAM_KILL_AT");
  g_kill_at = at ? std::atol(at) : 0;
  g_real = platform::FileCalls();
  platform::FileCallTable& t = platform::FileCalls();
  COUNTED(open);
  COUNTED(read);
  COUNTED(write);
  COUNTED(close);
  COUNTED(fsync);
  COUNTED(unlink);
  COUNTED(rename);
  COUNTED(rename_noreplace);
  COUNTED(link);
  COUNTED(flock);
  COUNTED(ftruncate);
  COUNTED(fstat);
  COUNTED(lstat);
  COUNTED(stat);
  COUNTED(lseek);
  COUNTED(mkdir);
  COUNTED(rmdir);
  COUNTED(opendir);
  COUNTED(readdir);
  COUNTED(closedir);
  COUNTED(realpath);
  COUNTED(getcwd);
  COUNTED(chdir);
  COUNTED(readlink);
  COUNTED(gethostname);
  COUNTED(clock_gettime);
  COUNTED(getpid);
}

__attribute__((destructor)) void Report() {
  const char* path = std::getenv("SEAM_COUNT_FILE");
  if (!path) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%ld\n", g_calls);
    std::fclose(f);
  }
}

}  // namespace
