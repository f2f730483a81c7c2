// Preloaded into a real mailgate (LD_PRELOAD) by the crash tests: counts the
// calls that go through the platform's system-call seam and kills the
// process with SIGKILL just before call number SEAM_KILL_AT, so a test can
// stop a poll at any step between two system calls. With SEAM_COUNT_FILE set
// the count of calls is written there when the process ends normally.
//
// With SEAM_PAUSE_AT (a text) and SEAM_PAUSE_FILE (a path) it pauses
// instead: at the first mkdir of a path holding that text, it makes the
// file and waits (a minute at most) until the test removes it, having done
// meanwhile what it wants done at that step, such as stopping a server
// right after a mail was fetched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

platform::FileCallTable g_real;
long g_calls = 0;
long g_kill_at = 0;

void Tick() {
  if (++g_calls == g_kill_at) ::raise(SIGKILL);
}

const char* g_pause_at = nullptr;
const char* g_pause_file = nullptr;

void PauseAt(const char* path) {
  if (!g_pause_at || !g_pause_file || !std::strstr(path, g_pause_at)) return;
  g_pause_at = nullptr;  // once
  const int fd = g_real.open(g_pause_file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return;
  g_real.close(fd);
  struct stat st;
  for (int i = 0; i < 6000 && g_real.stat(g_pause_file, &st) == 0; ++i) usleep(10 * 1000);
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
  g_pause_at = std::getenv("SEAM_PAUSE_AT");
  g_pause_file = std::getenv("SEAM_PAUSE_FILE");
  if (g_pause_at && g_pause_file) {
    t.mkdir = [](const char* path, mode_t mode) {
      Tick();
      PauseAt(path);
      return g_real.mkdir(path, mode);
    };
  }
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
