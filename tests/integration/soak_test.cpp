// Ten thousand polls in one process: descriptors and memory stay flat and
// the connector's directory is left empty. Not timed.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "components/inprocess/inprocess_connector.h"
#include "platform/files.h"
#include "tests/integration/harness.h"

namespace {

using connector::Inbound;
using connector::Index;
using inprocess::TheMailbox;
using testing_support::DriverTest;

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

long ResidentKilobytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;  // the sanitizer's quarantine grows by design
#else
constexpr bool kPlainAllocator = true;
#endif

class SoakTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    TheMailbox().Reset();
    inprocess::Register();
    WriteSettings("TraceLog=off\r\n");
  }
  void TearDown() override {
    DriverTest::TearDown();
    TheMailbox().Reset();
  }
  // One mail with a body and two attachments in the connector's directory.
  void Queue(int n) {
    const std::string id = std::to_string(n);
    WriteFile("in/body" + id + ".html",
              "<html><body><p>Mail " + id + "</p>" + std::string(1500, 'x') + "</body></html>");
    WriteFile("in/a" + id + ".pdf", std::string(2048, 'p'));
    WriteFile("in/b" + id + ".tif", std::string(2048, 't'));
    std::vector<std::string> e(connector::kInboundSize);
    e[Index(Inbound::kFromLine)] = "jane@example.com";
    e[Index(Inbound::kSubject)] = "Mail " + id;
    e[Index(Inbound::kRecipientNames)] = "Bob (Acme)";
    e[Index(Inbound::kRecipientAddresses)] = "5551234@fax.example.com";
    e[Index(Inbound::kAttachmentPaths)] =
        Path("in/a" + id + ".pdf") + "," + Path("in/b" + id + ".tif");
    e[Index(Inbound::kBodyPath)] = Path("in/body" + id + ".html");
    e[Index(Inbound::kStatus)] = "0";
    e[Index(Inbound::kMessageId)] = id;
    TheMailbox().queue.push_back(inprocess::MakeArray(e));
  }
  void PollAndClear(int n) {
    Queue(n);
    CMessage record;
    {
      auto driver = MakeDriver(&service_, &record);
      ASSERT_EQ(GetNextMessage(driver->get()), 1);
    }
    ASSERT_EQ(record.FileCount, 3);
    // The service consumes the stored files; so does the test.
    for (const auto& item : record.Files) {
      std::string path;
      item->GetItem(&path, nullptr, nullptr, nullptr, nullptr, nullptr);
      platform::RemoveFile(path);
    }
  }
};

TEST_F(SoakTest, TenThousandPollsStayFlat) {
  // Warm up allocator pools and the driver's first start-up.
  for (int n = 0; n < 500; ++n) PollAndClear(n);
  const int fds_before = OpenDescriptors();
  const long rss_before = ResidentKilobytes();
  for (int n = 500; n < 10000; ++n) {
    PollAndClear(n);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(OpenDescriptors(), fds_before);
  if (kPlainAllocator) {
    EXPECT_LT(ResidentKilobytes() - rss_before, 8 * 1024) << "resident memory grew";
  }
  std::vector<std::string> left;
  platform::ListDirectory(Path("in"), &left);
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
  std::vector<std::string> stored;
  platform::ListDirectory(Path("Data/store"), &stored);
  EXPECT_TRUE(stored.empty()) << stored.size() << " files left in the store";
  EXPECT_EQ(TheMailbox().deleted.size(), 10000u);
}

}  // namespace
