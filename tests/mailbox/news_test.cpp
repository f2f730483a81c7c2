// Waiting for news of mail between two looks of `mailgate poll --watch`:
// the Maildir store's watch of its inbox's new/, called directly; and a real
// mailgate over the mailbox connector, where a mail delivered while it
// waits becomes its record long before the interval ends, a watch that
// breaks leaves the interval to bound the wait, and SIGTERM ends the wait
// within a second.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "components/mailbox/settings.h"
#include "components/mailbox/stores/maildir_store.h"
#include "platform/file_watch.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/support/process.h"

namespace mailbox_test {
namespace {

using Clock = std::chrono::steady_clock;
using Wait = mailbox::MailStore::Wait;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string FaxMail(const std::string& subject) {
  return "From: Jane <jane@example.com>\nTo: 5551234@fax.example.com\nSubject: " + subject +
         "\n\nPlease fax.\n";
}

class MailNewsTest : public MailboxTest {
 protected:
  void TearDown() override {
    // A mailgate a failed test left running.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      testing_support::WaitForExit(pid_);
    }
    platform::ClearStopRequest();
    MailboxTest::TearDown();
  }

  // Delivered as a Maildir delivers: written into tmp/, renamed into new/.
  void DeliverByRename(const std::string& name, const std::string& content) {
    WriteFile("mailbox/inbox/tmp/" + name, content);
    ASSERT_EQ(std::rename(Path("mailbox/inbox/tmp/" + name).c_str(),
                          Path("mailbox/inbox/new/" + name).c_str()),
              0);
  }

  // The inbox's new/ moved away and another made in its place, as a
  // restore from a backup would leave it.
  void ReplaceNewFolder() {
    ASSERT_EQ(std::rename(Path("mailbox/inbox/new").c_str(), Path("mailbox/new.old").c_str()), 0);
    ASSERT_EQ(mkdir(Path("mailbox/inbox/new").c_str(), 0700), 0);
  }

  std::unique_ptr<mailbox::MailStore> Store() {
    return mailbox::MakeMaildirStore(mailbox::ReadSettings(), {&notes_, nullptr});
  }
  static size_t Listed(mailbox::MailStore* store) {
    std::vector<mailbox::ListedMail> mail;
    EXPECT_TRUE(store->List(&mail).ok());
    return mail.size();
  }
  static Clock::time_point In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

  // `mailgate poll --watch SECONDS` over the mailbox connector, its output
  // in Path("out") and Path("err"); MAILGATE_NOTIFICATIONS=off when
  // `notifications` is false.
  pid_t StartWatch(int seconds, bool notifications = true) {
    if (!notifications) setenv("MAILGATE_NOTIFICATIONS", "off", 1);
    const pid_t pid =
        testing_support::StartProgram(MAILGATE,
                                      {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "poll",
                                       "--watch", std::to_string(seconds)},
                                      Path("out"), Path("err"));
    unsetenv("MAILGATE_NOTIFICATIONS");
    pid_ = pid;
    return pid;
  }
  // Waits until mailgate printed `count` records; false after `seconds`.
  bool Records(size_t count, double seconds) {
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < seconds) {
      const std::string out = ReadFile("out");
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // SIGTERM, and the seconds until mailgate exited with status 0.
  double Stop() {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(testing_support::WaitForExit(pid_), 0) << ReadFile("err");
    pid_ = -1;
    return SecondsSince(start);
  }

  mailbox::Notes notes_;
  pid_t pid_ = -1;
};

// Mail delivered between the last look and the first wait came before the
// watch, and is news at once; after that only what arrives after a look is.
TEST_F(MailNewsTest, TheStoreTellsOfMailDeliveredBeforeAndDuringTheWait) {
  const auto store = Store();
  EXPECT_EQ(Listed(store.get()), 0u);
  DeliverByRename("1767261600.M1P1.host", FaxMail("before the wait"));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(store->WaitForNews(In(5000)), Wait::kNews);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(Listed(store.get()), 1u);
  // The look saw it: no news of it again.
  EXPECT_EQ(store->WaitForNews(In(200)), Wait::kTimeUp);

  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed into new/" : "written in new/");
    const std::string name = renamed ? "1767261601.M1P1.host" : "1767261602.M1P1.host";
    std::thread delivery([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (renamed) {
        DeliverByRename(name, FaxMail("during the wait"));
      } else {
        Deliver(name, FaxMail("during the wait"));
      }
    });
    start = Clock::now();
    EXPECT_EQ(store->WaitForNews(In(60000)), Wait::kNews);
    EXPECT_LT(SecondsSince(start), 30.0);
    delivery.join();
    EXPECT_EQ(Listed(store.get()), renamed ? 2u : 3u);
  }
  EXPECT_TRUE(notes_.Take().empty());
}

// A new/ that cannot be watched, or that is replaced while watched, is
// kLost (told once, not at every interval); the next wait watches again.
TEST_F(MailNewsTest, AWatchThatCannotBeMadeOrBreaksIsLostAndMadeAgain) {
  const auto store = Store();
  {
    platform::ScopedFileWatchCalls restore;
    platform::FileWatchCalls().inotify_add_watch = [](int, const char*, uint32_t) {
      errno = ENOSPC;
      return -1;
    };
    EXPECT_EQ(store->WaitForNews(In(5000)), Wait::kLost);
    EXPECT_EQ(store->WaitForNews(In(5000)), Wait::kLost);
    const std::vector<std::string> notes = notes_.Take();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("mailbox/inbox/new for new mail"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("fs.inotify.max_user_watches"), std::string::npos) << notes[0];
  }
  EXPECT_EQ(store->WaitForNews(In(200)), Wait::kTimeUp);

  std::thread replace([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ReplaceNewFolder();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(store->WaitForNews(In(60000)), Wait::kLost);
  EXPECT_LT(SecondsSince(start), 30.0);
  replace.join();
  DeliverByRename("1767261600.M1P1.host", FaxMail("into the new folder"));
  EXPECT_EQ(store->WaitForNews(In(5000)), Wait::kNews);
  EXPECT_TRUE(notes_.Take().empty());
}

TEST_F(MailNewsTest, AStopRequestEndsTheStoresWaitWithinASecond) {
  const auto store = Store();
  EXPECT_EQ(Listed(store.get()), 0u);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::RequestStop();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(store->WaitForNews(In(60000)), Wait::kStopped);
  stopper.join();
  EXPECT_LT(SecondsSince(start), 1.2);
}

// The real mailgate under --watch 60: a mail delivered during the wait,
// renamed into new/ or written there, becomes its record at once; SIGTERM
// ends the wait within a second. With MAILGATE_NOTIFICATIONS=off the
// interval is the wait, as before.
TEST_F(MailNewsTest, MailgateTakesInAMailDeliveredDuringTheWaitBeforeTheIntervalEnds) {
  Deliver("1767261600.M1P1.host", FaxMail("first"));
  ASSERT_GT(StartWatch(60), 0);
  ASSERT_TRUE(Records(1, 30)) << ReadFile("err");
  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed into new/" : "written in new/");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string name = renamed ? "1767261601.M1P1.host" : "1767261602.M1P1.host";
    const Clock::time_point delivered = Clock::now();
    if (renamed) {
      DeliverByRename(name, FaxMail("renamed"));
    } else {
      Deliver(name, FaxMail("written"));
    }
    ASSERT_TRUE(Records(renamed ? 2 : 3, 30)) << ReadFile("err");
    const double latency = SecondsSince(delivered);
    EXPECT_LT(latency, 10.0);
    std::printf("measured: delivery to record under --watch 60 (%s): %.3f s\n",
                renamed ? "renamed" : "written", latency);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double stopped = Stop();
  // The wait looks at the stop request every 200 ms; the rest is the
  // process ending, loosely bounded on a busy machine.
  EXPECT_LT(stopped, 2.0);
  std::printf("measured: SIGTERM to exit while waiting for news: %.3f s\n", stopped);
  EXPECT_NE(ReadFile("err").find("mailgate: took in fax message \"written\""), std::string::npos)
      << ReadFile("err");
}

TEST_F(MailNewsTest, WithNotificationsOffMailgateWaitsOutTheInterval) {
  Deliver("1767261600.M1P1.host", FaxMail("first"));
  ASSERT_GT(StartWatch(3, false), 0);
  ASSERT_TRUE(Records(1, 30)) << ReadFile("err");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point delivered = Clock::now();
  DeliverByRename("1767261601.M1P1.host", FaxMail("second"));
  ASSERT_TRUE(Records(2, 30)) << ReadFile("err");
  // The look after the first record began the interval of 3 s.
  EXPECT_GT(SecondsSince(delivered), 2.0);
  Stop();
}

// The inbox's new/ replaced while mailgate waits: the store's watch is
// lost, mailgate sleeps out the interval and takes the mail in at its end,
// and the watch is made again for the waits after.
TEST_F(MailNewsTest, MailgateFallsBackToTheIntervalWhenTheWatchIsLost) {
  Deliver("1767261600.M1P1.host", FaxMail("first"));
  ASSERT_GT(StartWatch(6), 0);
  ASSERT_TRUE(Records(1, 30)) << ReadFile("err");
  // Long enough for the wait, and its watch, to have begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ReplaceNewFolder();
  Clock::time_point delivered = Clock::now();
  DeliverByRename("1767261601.M1P1.host", FaxMail("while lost"));
  ASSERT_TRUE(Records(2, 30)) << ReadFile("err");
  const double lost = SecondsSince(delivered);
  EXPECT_GT(lost, 2.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  delivered = Clock::now();
  DeliverByRename("1767261602.M1P1.host", FaxMail("watched again"));
  ASSERT_TRUE(Records(3, 30)) << ReadFile("err");
  const double again = SecondsSince(delivered);
  EXPECT_LT(again, 3.0);
  std::printf("measured: --watch 6, watch lost: %.3f s; watched again: %.3f s\n", lost, again);
  Stop();
}

// News that brings nothing, again and again (here files the inbox does
// not list, written into new/ every 50 ms), does not make mailgate look
// without end: after a few empty looks in a row it sleeps out the interval.
TEST_F(MailNewsTest, NewsThatBringsNothingDoesNotMakeMailgateLookWithoutEnd) {
  WriteSettings("TraceLog=on\r\ncoversheet=Standard\r\nletterhead=Company\r\n\r\n" +
                std::string(kMailboxSection));
  Deliver("1767261600.M1P1.host", FaxMail("first"));
  ASSERT_GT(StartWatch(60), 0);
  ASSERT_TRUE(Records(1, 30)) << ReadFile("err");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto looks = [&] {
    const std::string trace = ReadFile("Data/$28eo32.log");
    size_t n = 0;
    // A look's first line ends with the name; its last names the call.
    for (size_t at = trace.find("GetNextMessage\r\n"); at != std::string::npos;
         at = trace.find("GetNextMessage\r\n", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t before = looks();
  for (int i = 0; i < 60; ++i) {
    WriteFile("mailbox/inbox/new/.stray" + std::to_string(i), "not a mail");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const size_t during = looks() - before;
  EXPECT_GE(during, 1u) << "the news was asked for";
  EXPECT_LE(during, 4u) << "three empty looks in a row end the asking until the interval ends";
  Stop();
}

}  // namespace
}  // namespace mailbox_test
