#include "platform/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/stop.h"

namespace {

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

class SocketWaitTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::ClearStopRequest(); }
};

TEST_F(SocketWaitTest, ReadyTimedOutAndFailed) {
  SocketPair pair;
  EXPECT_EQ(platform::WaitForSocket(pair.fd[0], false, 50), platform::SocketWait::kTimedOut);
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  EXPECT_EQ(platform::WaitForSocket(pair.fd[0], false, 50), platform::SocketWait::kReady);
  EXPECT_EQ(platform::WaitForSocket(pair.fd[0], true, 50), platform::SocketWait::kReady);
  EXPECT_EQ(platform::WaitForSocket(-1, false, 50), platform::SocketWait::kFailed);
}

// A stop requested from another thread, whose signal this wait never sees,
// still ends a wait that had a minute to go.
TEST_F(SocketWaitTest, StopRequestEndsALongWait) {
  SocketPair pair;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::RequestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  const platform::SocketWait got = platform::WaitForSocket(pair.fd[0], false, 60000);
  const auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(got, platform::SocketWait::kStopped);
  EXPECT_LT(waited, std::chrono::seconds(30));
  // And every wait after it ends at once.
  EXPECT_EQ(platform::WaitForSocket(pair.fd[0], false, 60000), platform::SocketWait::kStopped);
}

}  // namespace
