// Being told that a folder gained a file, so that a wait for new mail ends
// when it comes instead of at the next look: the Maildir store watches its
// inbox's new/ while `mailgate poll --watch` waits between two looks.
// Linux's inotify, behind a seam of its own (FileWatchCalls) so tests can
// make any of its calls fail.
//
//   FolderWatch watch;
//   if (!watch.Open("Mail/inbox/new")) ...     // errno says why (ENOSPC: out of watches)
//   watch.Drain();                              // before a look: what came so far is seen
//   switch (watch.Wait(until)) ...              // kArrived, kTimeUp, kStopped, kGone, kFailed
//
// A file counts as arrived when it is renamed into the folder (IN_MOVED_TO,
// how a Maildir delivers) or closed after writing there (IN_CLOSE_WRITE,
// for a writer that makes the file in place); a file merely created is not,
// since its content may still be on its way. When the kernel's queue
// overflowed, events were lost, and that counts as an arrival too.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace platform {

// The system calls of this facility. Each entry behaves as the call it
// names; inotify_add_watch takes a code-page path, as the file seam does,
// and the real entry spells it as the disk does. Tests replace entries and
// put them back (ScopedFileWatchCalls).
struct FileWatchCallTable {
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  ssize_t (*read)(int fd, void* buf, size_t count);
  int (*close)(int fd);
};
FileWatchCallTable& FileWatchCalls();

class ScopedFileWatchCalls {
 public:
  ScopedFileWatchCalls() : saved_(FileWatchCalls()) {}
  ~ScopedFileWatchCalls() { FileWatchCalls() = saved_; }
  ScopedFileWatchCalls(const ScopedFileWatchCalls&) = delete;
  ScopedFileWatchCalls& operator=(const ScopedFileWatchCalls&) = delete;

 private:
  FileWatchCallTable saved_;
};

enum class FolderEvent {
  kArrived,  // a file arrived (or events were lost)
  kTimeUp,   // the deadline passed, nothing arrived
  kStopped,  // a stop request (stop.h) ended the wait
  kGone,     // the folder itself was removed, moved away or unmounted; the watch is closed
  kFailed,   // a call failed (errno); the watch is closed
};

// A move-only owner of one watched folder; a closed watch holds descriptor
// -1 and waits for nothing.
class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder` (code-page text, found ignoring case as every path of
  // files.h), closing what it watched before. False, closed and errno set
  // when it cannot: ENOENT, ENOTDIR, EMFILE or ENOSPC (the user's limits of
  // inotify instances and watches, fs.inotify.max_user_*).
  bool Open(std::string_view folder);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Waits until a file arrives, `until` passes, a stop is requested (seen
  // within kStopCheckMs), or the folder goes. An arrival queued before the
  // call ends it at once. A closed watch answers kFailed with EBADF.
  FolderEvent Wait(std::chrono::steady_clock::time_point until);

  // Forgets every arrival queued so far, without waiting: called before a
  // look at the folder, so that what the look sees is not told again and
  // what arrives after it is. kArrived when something was queued, kTimeUp
  // when nothing was, kGone or kFailed as Wait.
  FolderEvent Drain();

 private:
  // One poll of at most timeout_ms and the events it brings; kTimeUp when
  // none came.
  FolderEvent Take(int timeout_ms);

  int fd_ = -1;
};

}  // namespace platform
