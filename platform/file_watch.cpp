#include "platform/file_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/stop.h"

namespace platform {
namespace {

// The path as the disk spells it (UTF-8); the caller's is code-page text.
int RealAddWatch(int fd, const char* path, uint32_t mask) {
  return ::inotify_add_watch(fd, AnsiToUtf8(path).c_str(), mask);
}

FileWatchCallTable RealTable() {
  FileWatchCallTable t;
  t.inotify_init1 = ::inotify_init1;
  t.inotify_add_watch = RealAddWatch;
  t.poll = ::poll;
  t.read = ::read;
  t.close = ::close;
  return t;
}

// What arrives, and what ends the watch: the folder removed (IN_DELETE_SELF,
// then IN_IGNORED), moved away (IN_MOVE_SELF: a folder put in its place
// would not be watched) or its file system unmounted.
constexpr uint32_t kArrival = IN_MOVED_TO | IN_CLOSE_WRITE;
constexpr uint32_t kGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

FileWatchCallTable& FileWatchCalls() {
  static FileWatchCallTable table = RealTable();
  return table;
}

FolderWatch::~FolderWatch() { Close(); }

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FolderWatch::Close() {
  if (fd_ < 0) return;
  // Not retried on EINTR: the descriptor may already be reused.
  const int saved = errno;
  FileWatchCalls().close(fd_);
  errno = saved;
  fd_ = -1;
}

bool FolderWatch::Open(std::string_view folder) {
  Close();
  const int fd = FileWatchCalls().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  const std::string path = ResolvePath(folder);
  if (FileWatchCalls().inotify_add_watch(
          fd_, path.c_str(), kArrival | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    Close();
    return false;
  }
  return true;
}

FolderEvent FolderWatch::Take(int timeout_ms) {
  pollfd p = {fd_, POLLIN, 0};
  const int n = FileWatchCalls().poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return FolderEvent::kTimeUp;  // the caller's loop goes on
    Close();
    return FolderEvent::kFailed;
  }
  if (n == 0) return FolderEvent::kTimeUp;
  bool arrived = false;
  // Aligned as the kernel writes its records; a read gives whole records.
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = FileWatchCalls().read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      Close();
      return FolderEvent::kFailed;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->mask & kGoneMask) {
        Close();
        return FolderEvent::kGone;
      }
      // An overflowed queue lost events, arrivals among them perhaps.
      if (event->mask & (kArrival | IN_Q_OVERFLOW)) arrived = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return arrived ? FolderEvent::kArrived : FolderEvent::kTimeUp;
}

FolderEvent FolderWatch::Wait(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0) {
    errno = EBADF;
    return FolderEvent::kFailed;
  }
  for (;;) {
    if (StopRequested()) return FolderEvent::kStopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // In slices, so a stop request made while we sleep is seen soon: the
    // signal that made it may have gone to another thread.
    const int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kStopCheckMs));
    const FolderEvent event = Take(slice);
    if (event != FolderEvent::kTimeUp) return event;
    if (left.count() <= 0) return FolderEvent::kTimeUp;
  }
}

FolderEvent FolderWatch::Drain() {
  if (fd_ < 0) {
    errno = EBADF;
    return FolderEvent::kFailed;
  }
  return Take(0);
}

}  // namespace platform
