// Two gateways on one Graph mailbox: two real `mailgate poll --watch 1
// --spool` processes, each with its own settings (its claim folder), spool,
// message store and error log, take 300 mails from the contract server
// (graph_server.py) between them. Every mail must end with exactly one
// record: none lost, none converted twice, also when one gateway is killed
// in the middle and never comes back (its claims lapse after ClaimTimeout,
// and `mailgate put-back --spool` returns what it kept without a record).
// Prints how the mails were shared and the Graph requests per mail.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/mailbox/mailbox_test.h"
#include "tests/mailbox/servers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mailbox_test {
namespace {

constexpr int kMails = 300;
// Bounds every wait; the gateways take far less.
constexpr int kPatienceSeconds = 240;

class GraphClaimsTest : public MailboxTest {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-graph-claims");
    std::string error;
    ASSERT_TRUE(MakeCertificates(scratch_->path(), &error)) << error;
    tokens_ = new TokenService();
    ASSERT_TRUE(tokens_->Start(scratch_->path(), &error)) << error;
    graph_ = new GraphServer();
    ASSERT_TRUE(graph_->Start(scratch_->path(), tokens_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
    delete tokens_;
    tokens_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(graph_, nullptr);
    // Every test starts from a Graph mailbox with nothing but its
    // well-known folders.
    std::vector<std::string> folders;
    platform::ListDirectory(graph_->state() + "/mail", &folders);
    for (const std::string& f : folders) {
      for (const std::string& mail : MailFiles(graph_->Folder(f))) platform::RemoveFile(mail);
      if (f != "inbox" && f != "drafts" && f != "sentitems" && f != "deleteditems") {
        testing_support::RemoveTree(graph_->Folder(f));
      }
    }
    for (const char* file : {"requests.log", "faults.json", "immutable.json"}) {
      platform::RemoveFile(graph_->state() + "/" + file);
    }
    ASSERT_TRUE(platform::MakeDirectories(Path("secrets")));
    ASSERT_TRUE(
        WriteFileMode(Path("secrets/client-secret"), std::string(kClientSecret) + "\n", 0600));
    const time_t start = std::time(nullptr) - 100000;
    for (int i = 0; i < kMails; ++i) Deliver(i, start + i);
  }

  // mail-N in the Graph inbox, received at `when`.
  void Deliver(int n, time_t when) {
    const std::string path = graph_->MailPath("inbox", "AAMkMail" + std::to_string(1000 + n) + "=");
    ASSERT_TRUE(WriteFileMode(path,
                              "From: Ann <ann@example.org>\r\nTo: 5551234@fax.example.com\r\n"
                              "Subject: mail-" +
                                  std::to_string(n) + "\r\n\r\nA page.\r\n",
                              0644));
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // A gateway's own folder, as another machine would have it: its settings
  // (its claim folder named `name`), output folder, message store and
  // error log. The spools are folders of spools/, so that `--spool
  // spools` sees the records of both.
  std::string Workdir(const std::string& name, int claim_timeout) {
    const std::string dir = Path("gw-" + name);
    EXPECT_TRUE(platform::MakeDirectories(dir + "/Data/store"));
    EXPECT_TRUE(platform::MakeDirectories(dir + "/received"));
    EXPECT_TRUE(platform::MakeDirectories(Path("spools/" + name)));
    const std::string ca = scratch_->path() + "/ca.pem";
    EXPECT_TRUE(WriteFileMode(
        dir + "/Data/DRIVER.INI",
        "[ExchangeOnline]\r\nTraceLog=off\r\n\r\n[Mailbox]\r\nOutputDirectory=" + dir +
            "/received\r\nAddress=fax@example.com\r\nGraphUser=" + kMailUser +
            "\r\nGraphUrl=" + graph_->BaseUrl() + "\r\nGraphCaFile=" + ca +
            "\r\nGraphTimeout=20\r\nOAuth2TokenUrl=" + tokens_->TokenUrl() + "\r\nOAuth2ClientId=" +
            kSecretClient + "\r\nOAuth2SecretFile=" + Path("secrets/client-secret") +
            "\r\nOAuth2CaFile=" + ca + "\r\nGraphClaimFolder=" + name +
            "\r\nClaimTimeout=" + std::to_string(claim_timeout) + "\r\n",
        0644));
    return dir;
  }

  pid_t StartGateway(const std::string& name, int claim_timeout) {
    const std::string dir = Workdir(name, claim_timeout);
    return testing_support::StartProgram(
        MAILGATE,
        {"--workdir", dir, "--connector", MAILBOX_CONNECTOR, "--store", dir + "/store",
         "--error-log", dir + "/error.log", "poll", "--watch", "1", "--spool",
         Path("spools/" + name)},
        dir + "/poll.out", dir + "/poll.err");
  }

  testing_support::Outcome Mailgate(const std::string& name, std::vector<std::string> args) {
    const std::string dir = Path("gw-" + name);
    args.insert(args.begin(), {"--workdir", dir, "--connector", MAILBOX_CONNECTOR, "--store",
                               dir + "/store", "--error-log", dir + "/error.log"});
    return testing_support::RunProgram(MAILGATE, args, "", dir + "/run.out", dir + "/run.err");
  }

  // Mail still waiting or claimed: in the inbox or any claim folder.
  size_t Unfinished() const {
    size_t n = MailFiles(graph_->Folder("inbox")).size();
    std::vector<std::string> folders;
    platform::ListDirectory(graph_->state() + "/mail", &folders);
    for (const std::string& f : folders) {
      if (platform::IsRegularFile(graph_->Folder(f) + "/.parent")) {
        n += MailFiles(graph_->Folder(f)).size();
      }
    }
    return n;
  }

  // Records per subject, and per gateway, in the spools.
  void CountRecords(std::map<std::string, int>* records, std::map<std::string, int>* by) {
    for (const std::string gateway : {"a", "b"}) {
      std::vector<std::string> names;
      platform::ListDirectory(Path("spools/" + gateway), &names);
      for (const std::string& name : names) {
        if (name[0] == '.') continue;
        const nlohmann::json j = nlohmann::json::parse(
            ReadBinary(Path("spools/" + gateway + "/" + name)), nullptr, false);
        ++(*records)[j.value("Subject", "")];
        ++(*by)[gateway];
      }
    }
  }

  int RecordsOf(const std::string& gateway) const {
    std::vector<std::string> names;
    platform::ListDirectory(Path("spools/" + gateway), &names);
    int n = 0;
    for (const std::string& name : names) n += name[0] != '.';
    return n;
  }

  size_t RequestCount() const {
    std::istringstream in(ReadBinary(graph_->state() + "/requests.log"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Waits until nothing waits or is claimed, up to the patience.
  bool WaitUntilFinished() {
    for (int i = 0; i < kPatienceSeconds * 10 && Unfinished() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Unfinished() == 0;
  }

  // Checks every mail has exactly one record; prints the figures.
  void ExpectEachOnce(const char* what, double took) {
    std::map<std::string, int> records, by;
    CountRecords(&records, &by);
    int lost = 0, twice = 0, converted = 0;
    for (int i = 0; i < kMails; ++i) {
      const int n = records["mail-" + std::to_string(i)];
      lost += n == 0;
      twice += n > 1;
      converted += n;
    }
    const size_t requests = RequestCount();
    std::printf(
        "graph, %s: %d mails in %.1f s, %d converted by one and %d by the other, %d lost, %d "
        "converted twice; %zu requests, %.2f a converted mail\n",
        what, kMails, took, by["a"], by["b"], lost, twice, requests,
        static_cast<double>(requests) / std::max(converted, 1));
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(records.size(), static_cast<size_t>(kMails));
  }

  static ScratchFolder* scratch_;
  static TokenService* tokens_;
  static GraphServer* graph_;
};

ScratchFolder* GraphClaimsTest::scratch_ = nullptr;
TokenService* GraphClaimsTest::tokens_ = nullptr;
GraphServer* GraphClaimsTest::graph_ = nullptr;

TEST_F(GraphClaimsTest, TwoGatewaysConvertEachMailOnce) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t a = StartGateway("a", 900);
  const pid_t b = StartGateway("b", 900);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const bool finished = WaitUntilFinished();
  // A watcher finishes the poll under way and stops.
  kill(a, SIGTERM);
  kill(b, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(a), 0) << ReadBinary(Path("gw-a/poll.err"));
  EXPECT_EQ(testing_support::WaitForExit(b), 0) << ReadBinary(Path("gw-b/poll.err"));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(finished) << Unfinished() << " mails still waiting or claimed";
  ExpectEachOnce("two gateways", took);
  EXPECT_GT(RecordsOf("a"), 0) << "both gateways must have taken mail";
  EXPECT_GT(RecordsOf("b"), 0) << "both gateways must have taken mail";
  const testing_support::Outcome left = Mailgate("a", {"processed", "--spool", Path("spools")});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "") << "every kept mail has its record";
}

// One gateway is killed (SIGKILL) in the middle and never started again,
// while its move of a converted mail into the processed folder is under
// way (the server holds it, then does it): that mail is kept without a
// record. The other gateway, polling meanwhile, gives the claims of dead
// gateways back after ClaimTimeout and converts them; `put-back --spool`
// returns the kept mail without a record, and one more poll converts it.
TEST_F(GraphClaimsTest, ClaimsOfAKilledGatewayComeBackAndAreConvertedOnce) {
  constexpr int kClaimTimeout = 3;
  // A third gateway died before: its claims wait in its folder.
  constexpr int kDeadClaims = 5;
  ASSERT_TRUE(platform::MakeDirectories(graph_->Folder("AAMkClaims=")));
  ASSERT_TRUE(platform::MakeDirectories(graph_->Folder("AAMkDead=")));
  ASSERT_TRUE(WriteFileMode(graph_->Folder("AAMkClaims=") + "/.name", "Claims", 0644));
  ASSERT_TRUE(WriteFileMode(graph_->Folder("AAMkDead=") + "/.name", "c", 0644));
  ASSERT_TRUE(WriteFileMode(graph_->Folder("AAMkDead=") + "/.parent", "AAMkClaims=", 0644));
  for (int i = 0; i < kDeadClaims; ++i) {
    const std::string id = "AAMkMail" + std::to_string(1000 + i) + "=";
    ASSERT_TRUE(
        platform::RenameFile(graph_->MailPath("inbox", id), graph_->MailPath("AAMkDead=", id)));
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t a = StartGateway("a", kClaimTimeout);
  ASSERT_GT(a, 0);
  for (int i = 0; i < kPatienceSeconds * 100 && RecordsOf("a") < kMails / 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The next move by an immutable id (a's keeping of a mail) is held.
  ASSERT_TRUE(WriteFileMode(graph_->state() + "/faults.json",
                            R"([{"method": "POST", "path": "/messages/AAkALg", "stall": 4}])",
                            0644));
  const auto stalled = [&] {
    return ReadBinary(graph_->state() + "/requests.log").find(" stalled") != std::string::npos;
  };
  for (int i = 0; i < kPatienceSeconds * 100 && !stalled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stalled());
  const pid_t b = StartGateway("b", kClaimTimeout);
  ASSERT_GT(b, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(a, SIGKILL);
  testing_support::WaitForExit(a);
  size_t held = kDeadClaims;
  std::vector<std::string> folders;
  platform::ListDirectory(graph_->state() + "/mail", &folders);
  for (const std::string& f : folders) {
    if (ReadBinary(graph_->Folder(f) + "/.name") == "a")
      held += MailFiles(graph_->Folder(f)).size();
  }
  const bool finished = WaitUntilFinished();
  kill(b, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(b), 0) << ReadBinary(Path("gw-b/poll.err"));
  ASSERT_TRUE(finished) << Unfinished() << " mails still waiting or claimed";

  // After the unclean stop: what was kept without a record goes back, and
  // one more run converts it.
  const testing_support::Outcome listed = Mailgate("b", {"processed", "--spool", Path("spools")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const testing_support::Outcome put = Mailgate("b", {"put-back", "--spool", Path("spools")});
  ASSERT_EQ(put.status, 0) << put.err;
  const testing_support::Outcome poll = Mailgate("b", {"poll", "--spool", Path("spools/b")});
  EXPECT_EQ(poll.status, 0) << poll.err;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int put_back = static_cast<int>(std::count(listed.out.begin(), listed.out.end(), '\n'));
  std::printf(
      "graph, killed gateway: %zu mails in dead gateways' claim folders, %d kept without "
      "a record and put back\n",
      held, put_back);
  EXPECT_EQ(Unfinished(), 0u);
  EXPECT_EQ(put_back, 1) << listed.out;
  ExpectEachOnce("one gateway killed", took);
  const std::string said = ReadBinary(Path("gw-b/poll.err"));
  EXPECT_NE(said.find("a claim of c lapsed after 3 seconds (ClaimTimeout)"), std::string::npos)
      << said.substr(0, 3000);
}

}  // namespace
}  // namespace mailbox_test
