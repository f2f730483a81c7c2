// The IMAP store through the real `mailgate` against servers that misbehave
// (hostile_imap.py: a trickle, an oversized reply, malformed replies, a
// connection dropped in the middle of a poll, a server that answers nothing,
// a move refused or lost) and against Dovecot with folders named outside
// ASCII; the store alone where only its answer matters. Times and memory
// are bounded loosely, to prove a behaviour; the figures are printed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "components/mailbox/settings.h"
#include "components/mailbox/stores/imap_store.h"
#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/results.h"
#include "tests/mailbox/servers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mailbox_test {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// hostile_imap.py with one mode, on the certificates in `dir`.
class HostileImap {
 public:
  bool Start(const std::string& dir, const std::vector<std::string>& args, std::string* error) {
    static int runs = 0;
    events_ = dir + "/hostile-" + std::to_string(++runs) + ".jsonl";
    std::vector<std::string> argv = {
        "/usr/bin/python3",      HOSTILE_IMAP_SCRIPT, "--cert", dir + "/server-cert.pem", "--key",
        dir + "/server-key.pem", "--events",          events_};
    argv.insert(argv.end(), args.begin(), args.end());
    return process_.Start(argv, dir + "/hostile.log", true, error);
  }
  std::string Url() const {
    return "imaps://localhost:" + std::to_string(process_.port()) + "/INBOX";
  }
  // Events so far that hold `needle` ("connect", "logout", "UID FETCH").
  int Count(const std::string& needle) const { return CountOf(ReadBinary(events_), needle); }
  // Waits up to ten seconds until the client has said nothing for half a
  // second: a poll that ended is waiting for its interval.
  bool WaitForQuiet() const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (size_t seen = ReadBinary(events_).size(); Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const size_t now = ReadBinary(events_).size();
      if (now == seen) return true;
      seen = now;
    }
    return false;
  }
  // Waits up to ten seconds for an event.
  bool WaitFor(const std::string& needle) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Count(needle) == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::string events_;
  ServerProcess process_;
};

// What a run of mailgate came to.
struct MailgateRun {
  int status = -1;
  double seconds = 0;  // from its start, or from SIGTERM when one was sent
  long peak_kib = 0;   // its peak resident size
  std::string out, err;
};

class ImapGatewayTest : public MailboxTest {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-imap-gateway");
    std::string error;
    ASSERT_TRUE(MakeCertificates(certs(), &error)) << error;
    dovecot_ = new Dovecot();
    DovecotOptions options;
    options.certificates = certs();
    ASSERT_TRUE(dovecot_->Start(certs() + "/dovecot", options, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    delete scratch_;
    dovecot_ = nullptr;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(dovecot_, nullptr);
    ASSERT_TRUE(platform::MakeDirectories(Path("secrets")));
    ASSERT_TRUE(WriteFileMode(Path("secrets/password"), std::string(kMailPassword) + "\n", 0600));
    WriteFile("components.reg", "");
    testing_support::RemoveTree(dovecot_->Maildir());
  }
  void TearDown() override { MailboxTest::TearDown(); }

  static std::string certs() { return scratch_->path(); }

  // A [Mailbox] section over `inbox` with a password login. The hostile
  // server plays failures, not claims: it has no folders to move mail
  // into, so mail is taken without them.
  std::string Section(const std::string& inbox, const std::string& badmail = "Badmail",
                      int timeout = 2) const {
    return "[Mailbox]\r\nInbox=" + inbox + "\r\nBadmail=" + badmail +
           "\r\nOutputDirectory=mailbox\\received\r\nOutbox=mailbox\\outbox\r\n"
           "ImapUser=fax@example.com\r\nImapPasswordFile=secrets\\password\r\nImapCaFile=" +
           certs() + "/ca.pem\r\nImapTimeout=" + std::to_string(timeout) +
           "\r\nAddress=Fax Gateway <fax@example.com>\r\nImapClaims=no\r\n";
  }

  pid_t StartMailgate(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR};
    all.insert(all.end(), args.begin(), args.end());
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
    const pid_t pid = testing_support::StartProgram(MAILGATE, all, Path("stdout"), Path("stderr"));
    unsetenv("COMPONENT_REGISTRY");
    return pid;
  }

  MailgateRun Finish(pid_t pid, Clock::time_point from) {
    MailgateRun run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
    }
    run.seconds = SecondsSince(from);
    run.peak_kib = usage.ru_maxrss;
    run.out = ReadFile("stdout");
    run.err = ReadFile("stderr");
    return run;
  }

  // `mailgate poll` (or another command) to its end.
  MailgateRun Mailgate(const std::vector<std::string>& args = {"poll"}) {
    const auto start = Clock::now();
    return Finish(StartMailgate(args), start);
  }

  // The store as the connector makes it from the settings written, its
  // notes kept in notes_. (The harness made the scratch folder the working
  // directory.)
  std::unique_ptr<mailbox::MailStore> SettingsStore() {
    return mailbox::MakeImapStore(mailbox::ReadSettings(), {&notes_, nullptr});
  }

  mailbox::Notes notes_;

  static ScratchFolder* scratch_;
  static Dovecot* dovecot_;
};
ScratchFolder* ImapGatewayTest::scratch_ = nullptr;
Dovecot* ImapGatewayTest::dovecot_ = nullptr;

// A byte every 1.5 s: before, each read waited up to the timeout and got its
// byte, so a poll went on for as long as the server cared to trickle.
TEST_F(ImapGatewayTest, TrickleEndsThePollWithinTwiceTheDeadline) {
  double longest = 0;
  for (const char* at : {"greeting", "select", "body"}) {
    SCOPED_TRACE(at);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", "trickle", "--at", at}, &error)) << error;
    WriteMailboxSettings(Section(server.Url()));
    const MailgateRun run = Mailgate();
    longest = std::max(longest, run.seconds);
    EXPECT_LT(run.seconds, 4.0) << run.err;
    EXPECT_EQ(run.out, "");
  }
  std::printf("measured: longest poll against the trickle with ImapTimeout=2: %.2f s\n", longest);
}

// Ten mails; the connection drops at the third fetch and the server then
// takes connections without a word. Before, each later mail cost a login
// that waited out the timeout.
TEST_F(ImapGatewayTest, ConnectionDroppedMidPollEndsThePoll) {
  HostileImap server;
  std::string error;
  ASSERT_TRUE(server.Start(certs(), {"--mode", "drop", "--at", "3", "--mails", "10"}, &error))
      << error;
  WriteMailboxSettings(Section(server.Url()));
  const MailgateRun run = Mailgate();
  EXPECT_EQ(CountOf(run.out, "\"Subject\""), 2) << run.out;
  EXPECT_LT(run.seconds, 6.0) << run.err;
  EXPECT_NE(run.err.find("IMAP " + server.Url() + ": the server closed the connection"),
            std::string::npos)
      << run.err;
  std::printf("measured: poll of 10 mails dropped at the third: %.2f s, %d connections\n",
              run.seconds, server.Count("connect"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
#else
constexpr bool kPlainAllocator = true;
#endif

// 96 MiB of reply: before, the whole of it was kept (263 MB). Under the
// sanitizer the freed pieces sit in its quarantine, so only the plain
// build's memory says anything.
TEST_F(ImapGatewayTest, OversizedReplyIsRefusedWithBoundedMemory) {
  for (const char* at : {"line", "lines"}) {
    SCOPED_TRACE(at);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", "oversized", "--at", at, "--mails", "1"}, &error))
        << error;
    WriteMailboxSettings(Section(server.Url(), "Badmail", 20));
    const MailgateRun run = Mailgate();
    EXPECT_NE(run.err.find("the server's reply is too large"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (kPlainAllocator) {
      EXPECT_LT(run.peak_kib, 96 * 1024) << "kB";
    }
    std::printf("measured: peak resident size, poll against 96 MiB of reply (%s): %.1f MiB\n", at,
                run.peak_kib / 1024.0);
  }
}

// A stop request ends a wait on a server that says nothing: in libcurl's
// connection (not even TLS is answered) and in a command of ours.
TEST_F(ImapGatewayTest, WatchOnASilentServerEndsSoonAfterSigterm) {
  for (const char* at : {"accept", "select"}) {
    SCOPED_TRACE(at);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", "silent", "--at", at}, &error)) << error;
    WriteMailboxSettings(Section(server.Url(), "Badmail", 60));
    const pid_t pid = StartMailgate({"poll", "--watch", "60"});
    ASSERT_TRUE(server.WaitFor(std::string(at) == "accept" ? "connect" : "SELECT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const MailgateRun run = Finish(pid, Clock::now());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(run.seconds, 1.5) << run.err;
    std::printf("measured: SIGTERM to exit, waiting in %s: %.3f s\n", at, run.seconds);
  }
}

// Replies no server may send end the call with the connection, never the
// process, and never after more than the deadline.
TEST_F(ImapGatewayTest, MalformedRepliesLoseTheConnectionAndSaySo) {
  const struct {
    const char* at;
    const char* line;
  } rows[] = {
      {"bare-lf", "a line ends in a line feed without a carriage return"},
      {"continuation", "a continuation request"},
      {"bad-literal", "no number below 10^15"},
      {"bye", "the server ended the session (BYE)"},
      {"garbage", "did not answer in time"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", "malformed", "--at", row.at}, &error)) << error;
    WriteMailboxSettings(Section(server.Url()));
    const MailgateRun run = Mailgate();
    EXPECT_NE(run.err.find(row.line), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.seconds, 4.0) << run.err;
  }
}

// A move the server refuses is a failure with its reason; a mail gone
// after the connection broke in the middle of its move was not moved by us
// as far as anyone can tell, and is never answered as moved.
TEST_F(ImapGatewayTest, MoveToBadmailIsNeverOkWhenItDidNotHappen) {
  const struct {
    const char* mode;
    int32_t code;
    const char* line;
  } rows[] = {
      {"refuse-move", connector::kMoveFailed,
       "into Badmail: NO [OVERQUOTA] Quota exceeded (mailbox for user is full)"},
      // The session is opened again without a word, and the mail is gone.
      {"lose-on-move", connector::kBadMessageId, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", row.mode}, &error)) << error;
    WriteMailboxSettings(Section(server.Url()));
    auto store = SettingsStore();
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 3u);
    const mailbox::Result code = store->MoveToBadmail(listed[0].id);
    const std::string err = mailbox::Said(code, &notes_);
    EXPECT_EQ(code, row.code) << err;
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
  }
}

// A mail the server will not give answers neither "connection failed" (the
// poll would end) nor "gone" (it would be taken as settled), unless the
// server says another client expunged it.
TEST_F(ImapGatewayTest, FetchTheServerRefusesIsThatMailsFailure) {
  const struct {
    const char* at;
    int32_t code;
    const char* line;
  } rows[] = {
      {"", connector::kInboxUnreadable,
       ": mail 42-1 cannot be fetched: NO [UNAVAILABLE] Internal error occurred"},
      {"gone", connector::kBadMessageId, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", "refuse-fetch", "--at", row.at}, &error)) << error;
    WriteMailboxSettings(Section(server.Url()));
    auto store = SettingsStore();
    std::vector<mailbox::ListedMail> listed;
    ASSERT_EQ(store->List(&listed), connector::kOk);
    ASSERT_EQ(listed.size(), 3u);
    ASSERT_EQ(listed[0].id, "42-1");
    mailbox::FetchedMail fetched;
    const mailbox::Result code = store->Fetch(listed[0].id, &fetched);
    const std::string err = mailbox::Said(code, &notes_);
    EXPECT_EQ(code, row.code) << err;
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
  }
}

// The session ends with LOGOUT when mailgate ends, by itself or on SIGTERM.
TEST_F(ImapGatewayTest, SessionEndsWithLogoutWhenMailgateEnds) {
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "poll --watch, SIGTERM" : "poll");
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(certs(), {"--mode", "normal", "--mails", "2"}, &error)) << error;
    WriteMailboxSettings(Section(server.Url()));
    MailgateRun run;
    if (watch) {
      const pid_t pid = StartMailgate({"poll", "--watch", "60"});
      // SIGTERM in the middle of a command ends the session without its
      // LOGOUT; this asks for the end between two polls.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (CountOf(ReadFile("stdout"), "\"Subject\"") < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(server.WaitForQuiet());
      kill(pid, SIGTERM);
      run = Finish(pid, Clock::now());
    } else {
      run = Mailgate();
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(CountOf(run.out, "\"Subject\""), 2) << run.out << run.err;
    EXPECT_EQ(server.Count("\"connect\""), 1);
    EXPECT_EQ(server.Count("logout"), 1) << run.err;
  }
}

// mailgate check and a poll tell a folder name with a control character
// for what it is, whichever setting holds it.
TEST_F(ImapGatewayTest, FolderNameWithAControlCharacterIsToldClearly) {
  const struct {
    std::string inbox, badmail;
    const char* line;
  } rows[] = {
      {dovecot_->ImapsUrl("In%09box"), "Badmail",
       "names a folder that holds a control character (U+0009)"},
      {dovecot_->ImapsUrl("INBOX"), "Bad\x1bmail",
       "is not a usable IMAP folder name: it holds a control character (U+001B)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    WriteMailboxSettings(Section(row.inbox, row.badmail));
    for (const char* command : {"check", "poll"}) {
      const MailgateRun run = Mailgate({command});
      EXPECT_EQ(run.status, 3) << command << run.out << run.err;
      EXPECT_NE((run.out + run.err).find(row.line), std::string::npos) << command << "\n"
                                                                       << run.out << run.err;
    }
  }
}

// A server under load answers "NO Request is throttled. Suggested Backoff
// Time: N milliseconds" and closes the connection: the poll waits what it
// suggests (at most ImapMaxBackoff) on a new session instead of failing.
TEST_F(ImapGatewayTest, ThrottledServerIsWaitedForAndThePollGoesOn) {
  const struct {
    const char* name;
    double suggested;  // seconds
    const char* max_backoff;
    double waited;  // seconds, at least
    const char* line;
  } rows[] = {
      {"as suggested", 0.6, "", 1.2, "waiting 600 ms before a new session"},
      {"bounded", 30, "ImapMaxBackoff=1\r\n", 2, "waiting 1000 ms before a new session"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostileImap server;
    std::string error;
    ASSERT_TRUE(server.Start(
        certs(), {"--mode", "throttle", "--at", "2", "--seconds", std::to_string(row.suggested)},
        &error))
        << error;
    WriteMailboxSettings(Section(server.Url(), "Badmail", 10) + row.max_backoff);
    const MailgateRun run = Mailgate();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(CountOf(run.out, "\"Subject\""), 3) << run.err;
    EXPECT_EQ(server.Count("throttled"), 2);
    EXPECT_EQ(CountOf(run.err, row.line), 2) << run.err;
    EXPECT_GE(run.seconds, row.waited);
    EXPECT_LT(run.seconds, row.waited + 10);
    std::printf("measured: throttled twice (%s): poll of 3 mails %.1f s, %d connections\n",
                row.name, run.seconds, server.Count("connect"));
  }
}

// A stop request ends the wait a throttling server asked for.
TEST_F(ImapGatewayTest, SigtermEndsTheBackoffOfAThrottledServer) {
  HostileImap server;
  std::string error;
  ASSERT_TRUE(server.Start(certs(), {"--mode", "throttle", "--seconds", "100"}, &error)) << error;
  WriteMailboxSettings(Section(server.Url(), "Badmail", 10));
  const pid_t pid = StartMailgate({"poll", "--watch", "60"});
  ASSERT_TRUE(server.WaitFor("throttled"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const MailgateRun run = Finish(pid, Clock::now());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LT(run.seconds, 1.5) << run.err;
  EXPECT_NE(run.err.find("waiting 100000 ms before a new session"), std::string::npos) << run.err;
}

// An inbox and a badmail folder named in the administrator's language, on
// Dovecot: the good mail converted, the broken one moved, both by name.
TEST_F(ImapGatewayTest, MailgateConvertsFromAnInboxNamedOutsideAscii) {
  dovecot_->Deliver("&AMk-checs", "1001.m",
                    "From: Anna <anna@example.org>\r\nTo: 5551234@fax.example.com\r\n"
                    "Subject: Lieferschein\r\n\r\nGuten Tag\r\n");
  dovecot_->Deliver("&AMk-checs", "1002.m",
                    "From: Anna <anna@example.org>\r\nSubject: no recipient\r\n\r\nx\r\n");
  WriteMailboxSettings(Section(dovecot_->ImapsUrl("%C3%89checs"), "Fehlgeschlagen/Überprüfung"));
  std::string records;
  for (int poll = 0; poll < 3 && !dovecot_->Mails("&AMk-checs").empty(); ++poll) {
    const MailgateRun run = Mailgate();
    ASSERT_EQ(run.status, 0) << run.err;
    records += run.out;
  }
  EXPECT_TRUE(dovecot_->Mails("&AMk-checs").empty());
  EXPECT_EQ(CountOf(records, "\"Subject\":\"Lieferschein\""), 1) << records;
  const std::vector<std::string> bad = dovecot_->Mails("Fehlgeschlagen.&ANw-berpr&APw-fung");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(ReadBinary(bad[0]).find("no recipient"), std::string::npos);
}

// Two gateways with claim folders on one Dovecot mailbox: two real
// `mailgate poll --watch 1 --spool`, each with its own settings (its claim
// folder), store, error log and spool, as on two machines.
class ImapClaimsTest : public ImapGatewayTest {
 protected:
  static constexpr int kMails = 100;

  void SetUp() override {
    ImapGatewayTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < kMails; ++i) {
      dovecot_->Deliver("", std::to_string(1000 + i) + ".m",
                        "From: Anna <anna@example.org>\r\nTo: 5551234@fax.example.com\r\n"
                        "Subject: mail-" +
                            std::to_string(i) + "\r\n\r\nPage " + std::to_string(i) + "\r\n");
    }
    // Each its own working folder: its settings, secret, output folder,
    // store and error log.
    for (const std::string gateway : {"a", "b"}) {
      ASSERT_TRUE(platform::MakeDirectories(Path(gateway + "/secrets")));
      ASSERT_TRUE(platform::MakeDirectories(Path(gateway + "/mailbox/received")));
      ASSERT_TRUE(platform::MakeDirectories(Path(gateway + "/mailbox/outbox")));
      ASSERT_TRUE(platform::MakeDirectories(Path(gateway + "/Data/store")));
      WriteFile(
          gateway + "/Data/DRIVER.INI",
          std::string("[ExchangeOnline]\r\ncoversheet=Standard\r\nletterhead=Company\r\n\r\n") +
              "[Mailbox]\r\nInbox=" + dovecot_->ImapsUrl("INBOX") +
              "\r\nBadmail=Badmail\r\nOutputDirectory=" + Path(gateway + "/mailbox/received") +
              "\r\nImapUser=fax@example.com\r\nImapPasswordFile=" +
              Path(gateway + "/secrets/password") + "\r\nImapCaFile=" + certs() +
              "/ca.pem\r\nImapTimeout=10\r\nImapClaimFolder=" + ClaimFolder(gateway) +
              "\r\nClaimTimeout=3\r\nOutbox=" + Path(gateway + "/mailbox/outbox") + "\r\n");
      ASSERT_TRUE(WriteFileMode(Path(gateway + "/secrets/password"),
                                std::string(kMailPassword) + "\n", 0600));
    }
  }

  // mailgate in the working folder of `gateway`.
  pid_t StartIn(const std::string& gateway, const std::vector<std::string>& args,
                const std::string& out, const std::string& err) {
    std::vector<std::string> all = {"--workdir", Path(gateway), "--connector", MAILBOX_CONNECTOR};
    all.insert(all.end(), args.begin(), args.end());
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
    const pid_t pid = testing_support::StartProgram(MAILGATE, all, out, err);
    unsetenv("COMPONENT_REGISTRY");
    return pid;
  }
  MailgateRun MailgateIn(const std::string& gateway, const std::vector<std::string>& args) {
    const auto start = Clock::now();
    return Finish(StartIn(gateway, args, Path("stdout"), Path("stderr")), start);
  }

  pid_t StartGateway(const std::string& gateway) {
    return StartIn(gateway, {"poll", "--watch", "1", "--spool", Path(gateway + "/spool")},
                   Path(gateway + ".out"), Path(gateway + ".err"));
  }

  // b's claim folder is named outside ASCII.
  static std::string ClaimFolder(const std::string& gateway) {
    return gateway == "a" ? "Claims/a" : "Claims/Büro";
  }
  static std::string ClaimMaildir(const std::string& gateway) {
    return gateway == "a" ? "Claims.a" : "Claims.B&APw-ro";
  }

  // Mail of a folder not marked deleted (Dovecot's Maildir flag T).
  int Waiting(const std::string& folder) const {
    int n = 0;
    for (const std::string& path : dovecot_->Mails(folder)) {
      const size_t info = path.rfind(":2,");
      n += info == std::string::npos || path.find('T', info) == std::string::npos;
    }
    return n;
  }
  int WaitingAnywhere() const {
    return Waiting("") + Waiting(ClaimMaildir("a")) + Waiting(ClaimMaildir("b"));
  }
  bool WaitUntilTaken(int seconds) const {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (WaitingAnywhere() > 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  int Records(const std::string& gateway) const {
    std::vector<std::string> names;
    platform::ListDirectory(Path(gateway + "/spool"), &names);
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [](const std::string& n) { return n[0] != '.'; }));
  }

  // The mails with no record in either spool, and those with more than one;
  // the records by gateway.
  void Tally(int* lost, int* twice, std::map<std::string, int>* by_gateway) {
    std::map<std::string, int> records;
    for (const std::string gateway : {"a", "b"}) {
      std::vector<std::string> names;
      platform::ListDirectory(Path(gateway + "/spool"), &names);
      for (const std::string& name : names) {
        if (name[0] == '.') continue;
        const auto j = nlohmann::json::parse(ReadFile(gateway + "/spool/" + name));
        ++records[j["Subject"].get<std::string>()];
        ++(*by_gateway)[gateway];
      }
    }
    *lost = *twice = 0;
    for (int i = 0; i < kMails; ++i) {
      const int n = records["mail-" + std::to_string(i)];
      *lost += n == 0;
      *twice += n > 1;
    }
  }

  // How often each mail was converted, by both spools; prints the share.
  void ExpectEachOnce(const char* what) {
    std::map<std::string, int> by_gateway;
    int lost = 0, twice = 0;
    Tally(&lost, &twice, &by_gateway);
    std::printf("measured: %s: %d mails, %d converted by a and %d by b, %d lost, %d twice\n", what,
                kMails, by_gateway["a"], by_gateway["b"], lost, twice);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_GT(by_gateway["a"], 0) << "both gateways must have taken mail";
    EXPECT_GT(by_gateway["b"], 0) << "both gateways must have taken mail";
  }
};

TEST_F(ImapClaimsTest, TwoGatewaysConvertEachMailOnce) {
  const auto start = Clock::now();
  const pid_t a = StartGateway("a");
  const pid_t b = StartGateway("b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const bool taken = WaitUntilTaken(120);
  const double took = SecondsSince(start);
  kill(a, SIGTERM);
  kill(b, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(a), 0) << ReadFile("a.err").substr(0, 2000);
  EXPECT_EQ(testing_support::WaitForExit(b), 0) << ReadFile("b.err").substr(0, 2000);
  ASSERT_TRUE(taken) << WaitingAnywhere() << " mails still wait\n" << ReadFile("a.err");
  std::printf("measured: two gateways took %d mails in %.1f s\n", kMails, took);
  ExpectEachOnce("two gateways");
  // Delivered mail is kept, each in the claim folder of the gateway that
  // converted it.
  EXPECT_EQ(dovecot_->Mails(ClaimMaildir("a")).size() + dovecot_->Mails(ClaimMaildir("b")).size(),
            static_cast<size_t>(kMails));
}

// One gateway killed in the middle and never started again: what it had
// claimed goes back to the inbox after ClaimTimeout, and what it had
// delivered without a record in its spool is put back from its kept mail;
// the other converts all of it, each mail once in all.
TEST_F(ImapClaimsTest, AGatewayKilledMidwayLosesNothingAndDuplicatesNothing) {
  const pid_t a = StartGateway("a");
  const pid_t b = StartGateway("b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Records("a") < 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(a, SIGKILL);
  testing_support::WaitForExit(a);
  const int held = Waiting(ClaimMaildir("a"));
  const auto killed = Clock::now();
  const bool taken = WaitUntilTaken(120);
  const double back = SecondsSince(killed);
  // The records a spooled name the mail it delivered; what it delivered
  // without one is listed and put back, with its own settings.
  const MailgateRun listed = MailgateIn("a", {"processed", "--spool", Path("a/spool")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const MailgateRun put = MailgateIn("a", {"put-back", "--spool", Path("a/spool")});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(CountOf(put.out, "\"result\":0"), CountOf(listed.out, "\"id\""));
  const bool again = WaitUntilTaken(60);
  kill(b, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(b), 0) << ReadFile("b.err").substr(0, 2000);
  ASSERT_TRUE(taken && again) << WaitingAnywhere() << " mails still wait\n" << ReadFile("b.err");
  std::printf(
      "measured: a killed after %d records holding %d claimed mails, all taken %.1f s later "
      "(ClaimTimeout=3); %d kept without a record put back\n",
      Records("a"), held, back, CountOf(listed.out, "\"id\""));
  ExpectEachOnce("one of two gateways killed");
}

// One gateway polling in short runs, each killed (SIGKILL) at a seeded
// random moment: every other run at a random step on its own files (the
// fetched mail, the record, the settle between them), the rest after a
// random time, which may fall while a command or its answer is on its way
// (a claim's lock made and the move not sent, a move or a store done by the
// server and its answer never read). Then the gateway watches until every
// mail is taken, what it kept without a record is put back, and a last poll
// takes that: every mail has exactly one record.
TEST_F(ImapClaimsTest, KilledPollsLoseAndRepeatNoMail) {
  constexpr int kKills = 40;
  constexpr unsigned kSeed = 20261217;
  const std::vector<std::string> poll = {"poll", "--max", "5", "--spool", Path("a/spool")};
  // The killer is preloaded into a program that may carry the address
  // sanitizer, which then must not insist on coming first.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  const std::string asan = asan_options ? asan_options : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
         1);
  // A run killed before system call `kill_at` (never when 0), or after
  // `kill_after`; its exit status, -1 when it was killed.
  const auto run = [&](long kill_at, std::chrono::milliseconds kill_after,
                       const std::string& count_file = "") {
    setenv("LD_PRELOAD", SEAM_KILLER, 1);
    setenv("SEAM_KILL_AT", std::to_string(kill_at).c_str(), 1);
    if (!count_file.empty()) setenv("SEAM_COUNT_FILE", count_file.c_str(), 1);
    const pid_t pid = StartIn("a", poll, Path("stdout"), Path("stderr"));
    for (const char* name : {"LD_PRELOAD", "SEAM_KILL_AT", "SEAM_COUNT_FILE"}) unsetenv(name);
    if (kill_after.count() > 0) {
      std::this_thread::sleep_for(kill_after);
      kill(pid, SIGKILL);
    }
    return testing_support::WaitForExit(pid);
  };

  // How many system calls and how long one whole run takes: the kills
  // fall among them.
  const auto start = Clock::now();
  ASSERT_EQ(run(0, std::chrono::milliseconds(0), Path("calls")), 0) << ReadFile("stderr");
  const long whole_ms = static_cast<long>(SecondsSince(start) * 1000);
  const long calls = std::atol(ReadFile("calls").c_str());
  ASSERT_GT(calls, 0);

  std::mt19937 random(kSeed);
  int kills_at_call = 0, kills_in_time = 0, runs = 1;
  while (kills_at_call + kills_in_time < kKills && WaitingAnywhere() > 0 && runs < 4 * kKills) {
    const bool at_call = runs % 2 == 1;
    const int status = at_call
                           ? run(std::uniform_int_distribution<long>(1, calls)(random),
                                 std::chrono::milliseconds(0))
                           : run(0, std::chrono::milliseconds(
                                        std::uniform_int_distribution<long>(1, whole_ms)(random)));
    ++runs;
    if (status == -1) {
      ++(at_call ? kills_at_call : kills_in_time);
      continue;
    }
    ASSERT_EQ(status, 0) << ReadFile("stderr");
    // Only mail under the locks of killed runs is left: it waits for
    // ClaimTimeout, watched by a gateway that lives that long.
    if (ReadFile("stdout").empty()) break;
  }

  // What the killed runs left: records, claims not finished, and locks of
  // claims (folders) made and never removed.
  const int by_killed_runs = Records("a");
  const int claims_left = Waiting(ClaimMaildir("a"));
  std::vector<std::string> folders;
  platform::ListDirectory(dovecot_->Maildir(), &folders);
  const auto locks_left = std::count_if(folders.begin(), folders.end(), [](const std::string& n) {
    return n.rfind(".Claims.locks.", 0) == 0;
  });

  // The gateway watches until every mail is taken, then puts back what it
  // kept without a record, and a last poll takes that.
  // (A gateway told to stop before it set its handlers would be killed.)
  if (WaitingAnywhere() > 0) {
    const pid_t watching = StartGateway("a");
    const bool taken = WaitUntilTaken(60);
    kill(watching, SIGTERM);
    EXPECT_EQ(testing_support::WaitForExit(watching), 0) << ReadFile("a.err").substr(0, 2000);
    ASSERT_TRUE(taken) << WaitingAnywhere() << " mails still wait\n" << ReadFile("a.err");
  }
  const MailgateRun listed = MailgateIn("a", {"processed", "--spool", Path("a/spool")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const MailgateRun put = MailgateIn("a", {"put-back", "--spool", Path("a/spool")});
  EXPECT_EQ(put.status, 0) << put.err;
  const int put_back = CountOf(put.out, "\"result\":0");
  EXPECT_EQ(put_back, CountOf(listed.out, "\"id\"")) << put.out;
  const MailgateRun last = MailgateIn("a", {"poll", "--spool", Path("a/spool")});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(CountOf(last.out, "\"Subject\""), put_back) << last.err;
  EXPECT_EQ(WaitingAnywhere(), 0);

  std::map<std::string, int> by_gateway;
  int lost = 0, twice = 0;
  Tally(&lost, &twice, &by_gateway);
  std::printf(
      "measured: imap crash: %d mails, %d runs, %d kills (%d at a system call of ~%ld, %d within "
      "~%ld ms; seed %u) leaving %d records, %d claims and %d locks; %d kept without a record put "
      "back; %d lost, %d twice\n",
      kMails, runs, kills_at_call + kills_in_time, kills_at_call, calls, kills_in_time, whole_ms,
      kSeed, by_killed_runs, claims_left, static_cast<int>(locks_left), put_back, lost, twice);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_GE(kills_at_call + kills_in_time, kKills / 2) << "the kills must land among the polls";
  EXPECT_EQ(CountOf(MailgateIn("a", {"processed", "--spool", Path("a/spool")}).out, "\"id\""), 0);
}

// A gateway that polls in short runs, one process after another (from
// cron, say), keeps when it first saw a dead gateway's claim and the lock
// of a claim it died making: the claim goes back to the inbox, and the lock
// is removed, once ClaimTimeout (3 s) has passed over the runs, not before.
TEST_F(ImapClaimsTest, ShortPollsGiveBackADeadGatewaysClaim) {
  for (const std::string& mail : dovecot_->Mails("")) ASSERT_TRUE(platform::RemoveFile(mail));
  dovecot_->Deliver("Claims.dead", "1.m",
                    "From: Anna <anna@example.org>\r\nTo: 5551234@fax.example.com\r\n"
                    "Subject: left by the dead\r\n\r\nPage\r\n");
  const std::string lock = dovecot_->Maildir() + "/.Claims.locks.1-1";
  dovecot_->Deliver("Claims.locks.1-1", "1.m", "");
  ASSERT_TRUE(platform::RemoveFile(lock + "/new/1.m"));
  const std::string seen_file = Path("a/mailbox/received/imap claims seen.json");
  const auto there = [&] { return std::make_pair(Waiting("Claims.dead"), IsDirectory(lock)); };

  const auto start = Clock::now();
  const MailgateRun first = MailgateIn("a", {"poll"});
  const double first_at = SecondsSince(start);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(there(), std::make_pair(1, true));
  struct stat st {};
  const bool kept = stat(seen_file.c_str(), &st) == 0;
  EXPECT_TRUE(kept) << "the first sightings are kept";
  if (kept) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  std::this_thread::sleep_until(start + std::chrono::milliseconds(1300));
  const MailgateRun second = MailgateIn("a", {"poll"});
  const double second_at = SecondsSince(start);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(there(), std::make_pair(1, true)) << "not yet ClaimTimeout since first seen";

  std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
  const MailgateRun third = MailgateIn("a", {"poll"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(there(), std::make_pair(0, false)) << third.err;
  EXPECT_EQ(CountOf(third.out, "left by the dead"), 1) << "the mail given back is converted";
  EXPECT_NE(stat(seen_file.c_str(), &st), 0) << "nothing is watched any more";
  std::printf("measured: short polls ended %.1f, %.1f and %.1f s in\n", first_at, second_at,
              SecondsSince(start));
}

// Delivered mail is kept and listed under the identifier its record
// names; one put back is converted again, once.
TEST_F(ImapClaimsTest, KeptMailIsListedAndPutBack) {
  // A gateway that never took mail keeps none, its claim folder empty.
  const MailgateRun empty = MailgateIn("b", {"processed"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "") << empty.err;
  const MailgateRun polled = MailgateIn("a", {"poll", "--spool", Path("a/spool")});
  ASSERT_EQ(polled.status, 0) << polled.err;
  ASSERT_EQ(Records("a"), kMails);
  const MailgateRun all = MailgateIn("a", {"processed"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(CountOf(all.out, "\"id\""), kMails) << all.out;
  const MailgateRun none = MailgateIn("a", {"processed", "--spool", Path("a/spool")});
  EXPECT_EQ(CountOf(none.out, "\"id\""), 0) << none.out;
  const std::string first = nlohmann::json::parse(all.out.substr(0, all.out.find('\n')))["id"];
  const MailgateRun put = MailgateIn("a", {"put-back", first, "c.1-999999"});
  EXPECT_EQ(put.out,
            "{\"id\":\"" + first + "\",\"result\":0}\n{\"id\":\"c.1-999999\",\"result\":4}\n")
      << put.err;
  EXPECT_EQ(Waiting(""), 1);
  const MailgateRun again = MailgateIn("b", {"poll"});
  EXPECT_EQ(CountOf(again.out, "\"Subject\""), 1) << again.err;
  EXPECT_EQ(WaitingAnywhere(), 0);
}

// Kept mail past KeepProcessedDays (7), counted from the day it arrived,
// is removed at the next run's first listing; the rest stays listed.
TEST_F(ImapClaimsTest, KeptMailIsRemovedAfterKeepProcessedDays) {
  const std::vector<std::string> inbox = dovecot_->Mails("");
  ASSERT_EQ(inbox.size(), static_cast<size_t>(kMails));
  const time_t ten_days_ago = time(nullptr) - 10 * 86400;
  const utimbuf old{ten_days_ago, ten_days_ago};
  for (int i = 0; i < 40; ++i) ASSERT_EQ(utime(inbox[i].c_str(), &old), 0);
  const MailgateRun polled = MailgateIn("a", {"poll"});
  ASSERT_EQ(polled.status, 0) << polled.err;
  EXPECT_EQ(CountOf(MailgateIn("a", {"processed"}).out, "\"id\""), kMails);
  const MailgateRun again = MailgateIn("a", {"poll"});
  ASSERT_EQ(again.status, 0) << again.err;
  const MailgateRun kept = MailgateIn("a", {"processed"});
  EXPECT_EQ(CountOf(kept.out, "\"id\""), kMails - 40) << kept.err;
  EXPECT_EQ(dovecot_->Mails(ClaimMaildir("a")).size(), static_cast<size_t>(kMails - 40));
}

}  // namespace
}  // namespace mailbox_test
