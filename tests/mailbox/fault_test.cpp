// Each system call the mailbox connector makes fails in turn, through the
// platform's seam, during polls of a Maildir and during a send into an
// outbox. Nothing crashes, and every mail is accounted for: converted once,
// still in the inbox, or in badmail; a record is sent or keeps its files.
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "tests/integration/seam_faults.h"
#include "tests/mailbox/mailbox_test.h"

namespace {

using mailbox_test::MailboxTest;
using testing_support::Call;
using testing_support::ScopedSeamFault;
using testing_support::SeamFault;

class MailboxFaultTest : public MailboxTest {
 protected:
  // Two good mails and a file that is no mail, delivered afresh.
  void DeliverThree() {
    for (const char* dir : {"mailbox/inbox", "mailbox/badmail", "mailbox/received"}) {
      std::filesystem::remove_all(Path(dir));
    }
    for (const char* dir :
         {"mailbox/inbox/new", "mailbox/inbox/cur", "mailbox/inbox/tmp", "mailbox/received"}) {
      ASSERT_TRUE(platform::MakeDirectories(Path(dir)));
    }
    Deliver("1700000001.M1P1.host",
            "From: a@example.com\nTo: 5551234@fax.example.com\nSubject: first\n\none\n");
    Deliver("1700000002.M1P1.host",
            "From: a@example.com\nTo: 5551234@fax.example.com\nSubject: second\n\ntwo\n");
    Deliver("1700000003.M1P1.host", std::string("\0\0not a mail\0", 13));
  }
  // Where each of the three is: "record" (converted, counted), "inbox",
  // "badmail"; "lost" when nowhere.
  std::map<std::string, std::string> WhereEach(const std::map<std::string, int>& converted) {
    std::map<std::string, std::string> where;
    const std::pair<const char*, const char*> mails[] = {{"1700000001.M1P1.host", "first"},
                                                         {"1700000002.M1P1.host", "second"},
                                                         {"1700000003.M1P1.host", nullptr}};
    for (const auto& mail : mails) {
      // Named, not bound: a lambda may not capture a structured binding.
      const char* const id = mail.first;
      const char* const subject = mail.second;
      const auto in = [&](const std::string& maildir) {
        for (const char* sub : {"/new", "/cur"}) {
          for (const std::string& name : Entries(maildir + sub)) {
            if (name.rfind(id, 0) == 0) return true;
          }
        }
        return false;
      };
      std::string place;
      if (subject && converted.count(subject)) {
        place = "record x" + std::to_string(converted.at(subject));
      }
      if (in("mailbox/inbox")) place += place.empty() ? "inbox" : "+inbox";
      if (in("mailbox/badmail")) place += place.empty() ? "badmail" : "+badmail";
      where[id] = place.empty() ? "lost" : place;
    }
    return where;
  }
};

// True when `line` ends with ": " and the system's text for some error
// number, and holds that text only once.
bool EndsWithOneReason(const std::string& line) {
  for (int error = 1; error < 134; ++error) {
    const std::string reason = std::string(": ") + std::strerror(error);
    if (line.size() > reason.size() &&
        line.compare(line.size() - reason.size(), reason.size(), reason) == 0) {
      return line.find(reason) == line.size() - reason.size();
    }
  }
  return false;
}

TEST_F(MailboxFaultTest, APollAccountsForEveryMailWhateverFails) {
  const SeamFault rows[] = {
      {Call::kOpendir, "/inbox/new"},
      {Call::kReaddir, "/inbox/"},
      {Call::kOpen, "/inbox/new/"},
      {Call::kRead, "/inbox/new/"},
      {Call::kUnlink, "/inbox/"},
      {Call::kRename, "/inbox/"},
      {Call::kRename, "/badmail/"},
      {Call::kRenameNoReplace, "/badmail/"},
      {Call::kLink, "/badmail/"},
      {Call::kMkdir, "/badmail"},
      {Call::kOpen, "/received/"},
      {Call::kWrite, "/received/", ENOSPC},
      {Call::kWrite, "/store/", ENOSPC},
      {Call::kFsync, ""},
      {Call::kRealpath, ""},
      {Call::kGetcwd, ""},
      {Call::kGethostname, ""},
      {Call::kClockGettime, ""},
  };
  int reasons_checked = 0;
  for (const SeamFault& row : rows) {
    SCOPED_TRACE(std::string(testing_support::CallName(row.call)) + " on " + row.where);
    DeliverThree();
    std::map<std::string, int> converted;
    const auto poll = [&](int times) {
      for (int i = 0; i < times; ++i) {
        if (auto record = PollOne()) ++converted[mailbox_test::Utf8(record->Subject)];
      }
    };
    testing::internal::CaptureStderr();
    {
      ScopedSeamFault fault(row);
      poll(4);
    }
    // Each line about a call that failed ends with the system's reason,
    // told once.
    std::istringstream told(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(told, line);) {
      if (line.rfind("mailbox connector: cannot", 0) != 0) continue;
      EXPECT_TRUE(EndsWithOneReason(line)) << line;
      ++reasons_checked;
    }
    poll(4);  // the fault mended: what was left is taken now
    const auto where = WhereEach(converted);
    for (const auto& [id, place] : where) {
      SCOPED_TRACE(id);
      EXPECT_NE(place, "lost");
      // A mail whose delete failed may stay beside its record; it must not
      // be converted a second time.
      EXPECT_EQ(place.find("record x2"), std::string::npos) << "converted twice: " << place;
      EXPECT_EQ(place.find("inbox+badmail"), std::string::npos) << place;
    }
  }
  std::printf("fault: %d lines of failed calls, each with its reason once\n", reasons_checked);
  // A failure that keeps the inbox from being read is told once however
  // many polls meet it, so a row gives one line, not one per poll.
  EXPECT_GE(reasons_checked, 5);
}

TEST_F(MailboxFaultTest, ASendIsDeliveredWholeOrKeepsItsFiles) {
  const SeamFault rows[] = {
      {Call::kMkdir, "/outbox"},
      {Call::kOpen, "/outbox/tmp/"},
      {Call::kWrite, "/outbox/", ENOSPC},
      {Call::kFsync, "/outbox/"},
      {Call::kRename, "/outbox/"},
      {Call::kRenameNoReplace, "/outbox/"},
      {Call::kLink, "/outbox/"},
      {Call::kOpen, "/in/"},
      {Call::kRead, "/in/"},
  };
  for (const SeamFault& row : rows) {
    SCOPED_TRACE(std::string(testing_support::CallName(row.call)) + " on " + row.where);
    std::filesystem::remove_all(Path("mailbox/outbox"));
    std::filesystem::remove_all(Path("in"));
    std::filesystem::create_directories(Path("in"));
    CMessage record;
    AddFileToRecord(record, "in/body.txt", "Hello", "body.txt", true);
    AddFileToRecord(record, "in/a.pdf", "%PDF-1.4", "a.pdf", false);
    auto* r = new CCorrespondent();
    r->Name = "5551234";
    r->MailDomain = "fax.example.com";
    record.AddRecipient(r);
    int put = -1;
    {
      ScopedSeamFault fault(row);
      auto driver = MakeDriver(&service_, &record);
      put = PutMessage(driver->get());
    }
    const size_t delivered = Entries("mailbox/outbox/new").size();
    EXPECT_TRUE(Entries("mailbox/outbox/tmp").empty()) << "no half mail left behind";
    if (put == 1) {
      EXPECT_EQ(delivered, 1u);
    } else {
      EXPECT_EQ(delivered, 0u);
      EXPECT_EQ(ReadFile("in/body.txt"), "Hello") << "a failed send keeps the files";
      EXPECT_EQ(ReadFile("in/a.pdf"), "%PDF-1.4");
    }
  }
}

}  // namespace
