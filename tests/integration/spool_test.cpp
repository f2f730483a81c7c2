// mailgate poll --spool: every record handed over as its own file, on the
// disk before the next poll, and the spool's writer under each failing call.
#include "gateway/spool.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/integration/harness.h"
#include "tests/integration/seam_faults.h"
#include "tests/support/process.h"

namespace {

using connector::Inbound;
using nlohmann::json;
using testing_support::Call;
using testing_support::DriverTest;
using testing_support::Outcome;

class SpoolTest : public DriverTest {
 protected:
  Outcome Mailgate(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR};
    args.insert(args.end(), command.begin(), command.end());
    return testing_support::RunProgram(MAILGATE, args, "", Path("stdout"), Path("stderr"));
  }
  static json Mail(const std::string& subject, const std::string& id) {
    return testing_support::MailArray({{Inbound::kFromLine, "jane@example.com"},
                                       {Inbound::kSubject, subject},
                                       {Inbound::kRecipientAddresses, "5551234@fax.example.com"},
                                       {Inbound::kMessageId, id}});
  }
  std::vector<std::string> Names(const std::string& relative) const {
    std::vector<std::string> names;
    platform::ListDirectory(Path(relative), &names);
    std::sort(names.begin(), names.end());
    return names;
  }
  int Deletes() const {
    int deleted = 0;
    for (const json& call : Journal()) deleted += call["method"] == "DeleteMessage";
    return deleted;
  }
};

TEST_F(SpoolTest, EachRecordIsAFileInTheSpoolAndPrintedAsBefore) {
  WriteScript({{"receive", {Mail("a", "1"), Mail("b", "2"), Mail("c", "3")}}});
  const Outcome run = Mailgate({"poll", "--spool", "spool"});  // relative to where it started
  ASSERT_EQ(run.status, 0) << ReadFile("stderr");
  const std::vector<std::string> names = Names("spool");
  ASSERT_EQ(names.size(), 3u) << "no temporary is left beside the records";
  std::vector<std::string> paths;
  ASSERT_TRUE(gateway::SpooledRecords(Path("spool"), &paths));
  ASSERT_EQ(paths.size(), 3u);
  // Oldest first, and each file holds exactly the line poll prints, with
  // the identifier of the mail it came from.
  std::istringstream printed(run.out);
  const char* const ids[] = {"1", "2", "3"};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string line;
    std::getline(printed, line);
    json expected = json::parse(line);
    expected["MailId"] = ids[i];
    EXPECT_EQ(json::parse(ReadFile(paths[i].substr(dir_.size() + 1))), expected);
  }
  EXPECT_EQ(json::parse(ReadFile("spool/" + names[0]))["Subject"], "a");
  EXPECT_EQ(json::parse(ReadFile("spool/" + names[2]))["Subject"], "c");
}

TEST_F(SpoolTest, ASpoolThatCannotBeMadeStopsBeforeAnyMailIsTaken) {
  WriteScript({{"receive", {Mail("a", "1")}}});
  WriteFile("blocked", "a file where the spool's folder should be");
  const Outcome run = Mailgate({"poll", "--spool", Path("blocked/spool")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Not a directory"), std::string::npos) << run.err;
  EXPECT_EQ(Deletes(), 0) << "the mail stays in the mailbox";
}

// Each step of handing a record over fails in turn: the writer says which
// step and why, and leaves no temporary behind; only a failed sync of the
// folder leaves the record (named, but perhaps not yet on the disk).
TEST_F(SpoolTest, EachFailingCallIsReportedWithItsReason) {
  struct Row {
    Call call;
    const char* where;
    int error;
    const char* says;
    bool record_left;
  };
  const Row rows[] = {
      {Call::kOpen, "/.tmp.", ENOSPC, "cannot create", false},
      {Call::kWrite, "/.tmp.", ENOSPC, "cannot write", false},
      {Call::kFsync, "/.tmp.", EIO, "cannot sync", false},
      {Call::kRenameNoReplace, "/.tmp.", EIO, "cannot rename", false},
      // A name taken every time: tried again under new names, then given up.
      {Call::kRenameNoReplace, "/.tmp.", EEXIST, "cannot name a record", false},
      // Only the folder's sync fails (a descriptor of a directory).
      {Call::kFsync, nullptr, EIO, "cannot sync the spool", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(testing_support::CallName(row.call)) + " " + row.says);
    const std::string spool = Path("sp");
    std::string error, path;
    ASSERT_TRUE(gateway::OpenSpool(spool, &error)) << error;
    bool ok = false;
    if (row.where) {
      testing_support::ScopedSeamFault fault({row.call, row.where, row.error});
      ok = gateway::SpoolRecord(spool, "{}\n", &path, &error);
    } else {
      platform::ScopedFileCalls restore;
      platform::FileCalls().fsync = [](int fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
          errno = EIO;
          return -1;
        }
        return platform::RealFileCalls().fsync(fd);
      };
      ok = gateway::SpoolRecord(spool, "{}\n", &path, &error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.find(row.says), 0u) << error;
    const std::string reason = ": " + platform::ErrorText(row.error);
    EXPECT_EQ(error.size() - error.rfind(reason), reason.size()) << error;
    EXPECT_EQ(error.find(reason), error.rfind(reason)) << "the reason once: " << error;
    EXPECT_EQ(Names("sp").size(), row.record_left ? 1u : 0u);
    EXPECT_EQ(path.empty(), !row.record_left);
    for (const std::string& name : Names("sp")) platform::RemoveFile(spool + "/" + name);
  }
}

}  // namespace
