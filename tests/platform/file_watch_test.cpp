#include "platform/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/stop.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::FolderEvent;
using Clock = std::chrono::steady_clock;

const char* Name(FolderEvent e) {
  switch (e) {
    case FolderEvent::kArrived:
      return "arrived";
    case FolderEvent::kTimeUp:
      return "time up";
    case FolderEvent::kStopped:
      return "stopped";
    case FolderEvent::kGone:
      return "gone";
    case FolderEvent::kFailed:
      return "failed";
  }
  return "?";
}

void Write(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(mkdir((dir_ / "new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ / "tmp").c_str(), 0700), 0);
  }
  void TearDown() override { platform::ClearStopRequest(); }
  static Clock::time_point In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

  testing_support::TempDir dir_{"file-watch"};
};

// What happened in the folder before the wait is queued and ends it at
// once; a file only created, or one taken away, is no arrival.
TEST_F(FileWatchTest, AMailDeliveredEndsTheWaitAndNothingElseDoes) {
  struct Row {
    const char* what;
    std::function<void(const testing_support::TempDir&)> act;
    FolderEvent want;
  };
  int open_fd = -1;
  const Row rows[] = {
      {"renamed in from tmp/",
       [](const testing_support::TempDir& d) {
         Write(d / "tmp/1.M1P1.host", "mail");
         ASSERT_EQ(std::rename((d / "tmp/1.M1P1.host").c_str(), (d / "new/1.M1P1.host").c_str()),
                   0);
       },
       FolderEvent::kArrived},
      {"written in place and closed",
       [](const testing_support::TempDir& d) { Write(d / "new/2.M1P1.host", "mail"); },
       FolderEvent::kArrived},
      {"created and still being written",
       [&open_fd](const testing_support::TempDir& d) {
         open_fd = open((d / "new/3.M1P1.host").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(open_fd, 0);
       },
       FolderEvent::kTimeUp},
      {"a mail taken away",
       [](const testing_support::TempDir& d) {
         ASSERT_EQ(std::rename((d / "new/1.M1P1.host").c_str(), (d / "tmp/1.taken").c_str()), 0);
       },
       FolderEvent::kTimeUp},
      {"nothing", [](const testing_support::TempDir&) {}, FolderEvent::kTimeUp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    platform::FolderWatch watch;
    ASSERT_TRUE(watch.Open(dir_ / "new"));
    row.act(dir_);
    const FolderEvent got = watch.Wait(In(300));
    EXPECT_EQ(got, row.want) << "got " << Name(got) << ", want " << Name(row.want);
    EXPECT_TRUE(watch.IsOpen());
  }
  if (open_fd >= 0) close(open_fd);
}

// A mail delivered while a wait has a minute to go ends it; Drain forgets
// what came before a look, so only what came after it is news.
TEST_F(FileWatchTest, ADeliveryDuringTheWaitEndsItAndDrainForgetsWhatCameBefore) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.Open(dir_ / "new"));
  std::thread delivery([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Write(dir_ / "new/1.M1P1.host", "mail");
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(watch.Wait(In(60000)), FolderEvent::kArrived);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  delivery.join();

  Write(dir_ / "new/2.M1P1.host", "mail");
  Write(dir_ / "new/3.M1P1.host", "mail");
  EXPECT_EQ(watch.Drain(), FolderEvent::kArrived);
  EXPECT_EQ(watch.Drain(), FolderEvent::kTimeUp);
  EXPECT_EQ(watch.Wait(In(100)), FolderEvent::kTimeUp);
}

TEST_F(FileWatchTest, AStopRequestEndsALongWaitAndEveryWaitAfter) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.Open(dir_ / "new"));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::RequestStop();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(watch.Wait(In(60000)), FolderEvent::kStopped);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  stopper.join();
  EXPECT_EQ(watch.Wait(In(60000)), FolderEvent::kStopped);
}

// A folder removed, or moved away with another put in its place, is no
// longer the one watched: the watch says so and closes.
TEST_F(FileWatchTest, AFolderThatGoesEndsTheWatch) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved away, another made in its place");
    platform::FolderWatch watch;
    ASSERT_TRUE(watch.Open(dir_ / "new"));
    if (removed) {
      ASSERT_EQ(rmdir((dir_ / "new").c_str()), 0);
    } else {
      ASSERT_EQ(std::rename((dir_ / "new").c_str(), (dir_ / "old").c_str()), 0);
    }
    ASSERT_EQ(mkdir((dir_ / "new").c_str(), 0700), 0);
    const FolderEvent got = watch.Wait(In(5000));
    EXPECT_EQ(got, FolderEvent::kGone) << Name(got);
    EXPECT_FALSE(watch.IsOpen());
    EXPECT_EQ(watch.Wait(In(100)), FolderEvent::kFailed);
  }
}

// Every failure leaves the watch closed, with no descriptor behind.
TEST_F(FileWatchTest, AWatchThatCannotBeMadeSaysWhy) {
  static int opened = 0, closed = 0;
  platform::ScopedFileWatchCalls restore;
  const platform::FileWatchCallTable real = platform::FileWatchCalls();
  static platform::FileWatchCallTable saved;
  saved = real;
  platform::FileWatchCalls().inotify_init1 = [](int flags) {
    const int fd = saved.inotify_init1(flags);
    if (fd >= 0) ++opened;
    return fd;
  };
  platform::FileWatchCalls().close = [](int fd) {
    ++closed;
    return saved.close(fd);
  };
  struct Row {
    const char* what;
    std::string folder;
    int (*init)(int);
    int (*add)(int, const char*, uint32_t);
    int want_errno;
  };
  const Row rows[] = {
      {"no such folder", dir_ / "none", nullptr, nullptr, ENOENT},
      {"a file, not a folder", dir_ / "file", nullptr, nullptr, ENOTDIR},
      {"out of inotify instances", dir_ / "new",
       [](int) {
         errno = EMFILE;
         return -1;
       },
       nullptr, EMFILE},
      {"out of inotify watches", dir_ / "new", nullptr,
       [](int, const char*, uint32_t) {
         errno = ENOSPC;
         return -1;
       },
       ENOSPC},
  };
  Write(dir_ / "file", "x");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    platform::FileWatchCallTable& calls = platform::FileWatchCalls();
    const auto init = calls.inotify_init1;
    const auto add = calls.inotify_add_watch;
    if (row.init) calls.inotify_init1 = row.init;
    if (row.add) calls.inotify_add_watch = row.add;
    platform::FolderWatch watch;
    errno = 0;
    EXPECT_FALSE(watch.Open(row.folder));
    EXPECT_EQ(errno, row.want_errno) << "got " << std::strerror(errno);
    EXPECT_FALSE(watch.IsOpen());
    calls.inotify_init1 = init;
    calls.inotify_add_watch = add;
  }
  // A poll that fails closes the watch.
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.Open(dir_ / "new"));
  platform::FileWatchCalls().poll = [](pollfd*, nfds_t, int) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(watch.Wait(In(1000)), FolderEvent::kFailed);
  EXPECT_FALSE(watch.IsOpen());
  EXPECT_EQ(opened, closed);
}

}  // namespace
