// The set-up check's shared pieces: unknown keys named with the nearest
// known one, and folders judged by this user's rights.
#include "connector/check_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/platform/scratch.h"

namespace connector {
namespace {

TEST(CheckReportTest, NearestNameIgnoresCaseAndTiesGoToTheEarlier) {
  const std::vector<std::string> names = {"Inbox", "Outbox", "SmtpUrl", "SmtpUser"};
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"Inbx", "Inbox"},      {"INBOX", "Inbox"}, {"outbx", "Outbox"},
      {"SmtpUrs", "SmtpUrl"}, {"", "Inbox"},  // every name is as far: the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NearestName(c.name, names), c.want);
  }
}

TEST(CheckReportTest, UnknownKeysGetALineEachAndFailTheCheck) {
  CheckReport report;
  const int unknown = CheckSectionKeys("[Mailbox]\r\nInbox=a\r\n inbx = b\r\n[Other]\r\nZz=1\r\n",
                                       "Mailbox", {"Inbox", "Outbox"}, &report);
  EXPECT_EQ(unknown, 1);
  ASSERT_EQ(report.lines().size(), 1u);
  EXPECT_EQ(report.lines()[0].text, "settings key [Mailbox] inbx: unknown; did you mean Inbox?");
  EXPECT_TRUE(report.lines()[0].failed);
  EXPECT_EQ(report.failures(), 1);
}

TEST(CheckReportTest, FoldersByWhatTheGatewayNeeds) {
  scratch::TempDir dir;
  const std::string maildir = dir / "in";
  ASSERT_TRUE(platform::MakeDirectories(maildir + "/new"));
  ASSERT_TRUE(platform::MakeDirectories(dir / "plain"));
  const struct {
    const char* name;
    std::string path;
    FolderUse use;
    std::string want;  // after "WHAT: "
  } cases[] = {
      {"a plain folder", dir / "plain", {false, true}, "ok"},
      {"a Maildir without cur/",
       maildir,
       {true, true},
       "not a Maildir (no cur/); mkdir -p " + maildir + "/new " + maildir + "/cur " + maildir +
           "/tmp"},
      {"missing and needed", dir / "none", {false, true}, "missing; mkdir -p " + (dir / "none")},
      {"missing, made by the gateway", dir / "made", {true, false}, "ok"},
      {"missing below a missing folder",
       dir / "a/b",
       {false, false},
       "missing, and its folder " + (dir / "a") + " does not let the gateway make it; mkdir -p " +
           (dir / "a/b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckReport report;
    CheckFolder("folder X", c.path, c.use, &report);
    ASSERT_EQ(report.lines().size(), 1u);
    EXPECT_EQ(report.lines()[0].text, "folder X: " + c.want);
    EXPECT_EQ(report.lines()[0].failed, c.want != "ok");
  }
}

}  // namespace
}  // namespace connector
