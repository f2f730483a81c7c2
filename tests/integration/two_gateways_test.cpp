// Two gateways on one Maildir inbox: two real `mailgate poll --watch`
// processes, each spooling into its own folder, take a thousand mails
// between them. Every mail must end with exactly one record in one of the
// spools: none lost, none converted twice. Prints how the mails were shared.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/integration/harness.h"
#include "tests/support/process.h"

namespace {

using nlohmann::json;
using testing_support::DriverTest;

constexpr int kMails = 1000;
// Bounds the wait for the inbox to empty; the two take far less.
constexpr int kPatienceSeconds = 300;

class TwoGatewaysTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    WriteNumberedInbox(kMails, "mail");
  }

  // Each gateway has its own message store, error log and spool, as two
  // machines would; they share the inbox and the output folder.
  pid_t StartGateway(const std::string& name) {
    return testing_support::StartProgram(
        MAILGATE,
        {"--workdir", dir_, "--connector", MAILBOX_CONNECTOR, "--store", Path(name + "/store"),
         "--error-log", Path(name + "/error.log"), "poll", "--watch", "1", "--spool",
         Path(name + "/spool")},
        Path(name + ".out"), Path(name + ".err"));
  }
};

TEST_F(TwoGatewaysTest, AThousandMailsEachConvertedOnce) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t a = StartGateway("a");
  const pid_t b = StartGateway("b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int seconds = 0;
  for (; WaitingInInbox() > 0 && seconds < kPatienceSeconds * 10; ++seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A watcher finishes the poll under way and stops.
  kill(a, SIGTERM);
  kill(b, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(a), 0) << ReadFile("a.err").substr(0, 2000);
  EXPECT_EQ(testing_support::WaitForExit(b), 0) << ReadFile("b.err").substr(0, 2000);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(WaitingInInbox(), 0) << "the inbox did not empty within " << kPatienceSeconds << " s";

  std::map<std::string, int> records;
  std::map<std::string, int> by_gateway;
  for (const std::string gateway : {"a", "b"}) {
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDirectory(Path(gateway + "/spool"), &names));
    for (const std::string& name : names) {
      if (name[0] == '.') continue;
      const json j = json::parse(ReadFile(gateway + "/spool/" + name));
      ++records[j["Subject"].get<std::string>()];
      ++by_gateway[gateway];
    }
  }
  int lost = 0, twice = 0;
  for (int i = 0; i < kMails; ++i) {
    const int n = records["mail-" + std::to_string(i)];
    lost += n == 0;
    twice += n > 1;
  }
  std::vector<std::string> badmail;
  platform::ListDirectory(Path("badmail/new"), &badmail);
  std::printf(
      "two gateways: %d mails in %.1f s, %d converted by one and %d by the other, %d lost, %d "
      "converted twice, %zu in badmail\n",
      kMails, took, by_gateway["a"], by_gateway["b"], lost, twice, badmail.size());
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_TRUE(badmail.empty());
  EXPECT_GT(by_gateway["a"], 0) << "both gateways must have taken mail";
  EXPECT_GT(by_gateway["b"], 0) << "both gateways must have taken mail";
}

}  // namespace
