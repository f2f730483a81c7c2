// Each file operation the driver uses fails in turn, through the platform's
// file seam, during a poll and during a send. The driver must not crash, no
// mail or file may be lost, and what happened must show in the logs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "components/inprocess/inprocess_connector.h"
#include "platform/files.h"
#include "tests/integration/harness.h"
#include "tests/integration/seam_faults.h"

namespace {

using connector::Inbound;
using connector::Index;
using inprocess::TheMailbox;
using testing_support::DriverTest;

// What to break: one operation, on paths that contain `where`.
struct Fault {
  enum Op { kNone, kOpen, kCreateInStore, kRead, kWrite, kRemove, kRename } op = kNone;
  std::string where;
  int error = EIO;
};

Fault g_fault;
std::set<int> g_marked;  // descriptors opened on a path the fault names

bool Matches(const char* path) {
  return !g_fault.where.empty() && std::string(path).find(g_fault.where) != std::string::npos;
}

int FaultyOpen(const char* path, int flags, mode_t mode) {
  const bool creating = (flags & O_CREAT) && (flags & O_EXCL);
  if (Matches(path) &&
      (g_fault.op == Fault::kOpen || (g_fault.op == Fault::kCreateInStore && creating))) {
    errno = g_fault.error;
    return -1;
  }
  const int fd = platform::RealFileCalls().open(path, flags, mode);
  if (fd >= 0) {
    if (Matches(path)) {
      g_marked.insert(fd);
    } else {
      g_marked.erase(fd);
    }
  }
  return fd;
}

ssize_t FaultyRead(int fd, void* buf, size_t n) {
  if (g_fault.op == Fault::kRead && g_marked.count(fd)) {
    errno = g_fault.error;
    return -1;
  }
  return platform::RealFileCalls().read(fd, buf, n);
}

ssize_t FaultyWrite(int fd, const void* buf, size_t n) {
  if (g_fault.op == Fault::kWrite && g_marked.count(fd)) {
    errno = g_fault.error;
    return -1;
  }
  return platform::RealFileCalls().write(fd, buf, n);
}

int FaultyUnlink(const char* path) {
  if (g_fault.op == Fault::kRemove && Matches(path)) {
    errno = g_fault.error;
    return -1;
  }
  return platform::RealFileCalls().unlink(path);
}

int FaultyRename(const char* from, const char* to) {
  if (g_fault.op == Fault::kRename && (Matches(from) || Matches(to))) {
    errno = g_fault.error;
    return -1;
  }
  return platform::RealFileCalls().rename(from, to);
}

// The store takes an attachment in by a rename that never replaces: a
// fault in renaming is a fault in either way of renaming.
int FaultyRenameNoReplace(const char* from, const char* to) {
  if (g_fault.op == Fault::kRename && (Matches(from) || Matches(to))) {
    errno = g_fault.error;
    return -1;
  }
  return platform::RealFileCalls().rename_noreplace(from, to);
}

// Holds a file exclusively from another process until the guard ends.
class HeldByAnotherProcess {
 public:
  explicit HeldByAnotherProcess(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
      flock(fd, LOCK_EX);
      char c = 1;
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
  }
  ~HeldByAnotherProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class FaultTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    TheMailbox().Reset();
    inprocess::Register();
    calls_ = std::make_unique<platform::ScopedFileCalls>();
    platform::FileCalls().open = FaultyOpen;
    platform::FileCalls().read = FaultyRead;
    platform::FileCalls().write = FaultyWrite;
    platform::FileCalls().unlink = FaultyUnlink;
    platform::FileCalls().rename = FaultyRename;
    platform::FileCalls().rename_noreplace = FaultyRenameNoReplace;
  }
  void TearDown() override {
    g_fault = Fault();
    g_marked.clear();
    calls_.reset();
    DriverTest::TearDown();
    TheMailbox().Reset();
  }
  bool Traced(const std::string& text) const {
    const auto lines = TraceLines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  // Mail M1, a body (in/body.html) and an attachment (in/a.pdf), queued in
  // the mailbox; with `linked` the attachment has a second name, so it is
  // copied into the store rather than renamed. False when the link fails.
  bool QueueMailM1(bool linked) {
    WriteFile("in/body.html", "<p>Hello</p>");
    WriteFile("in/a.pdf", "%PDF-1.4 attachment");
    if (linked && ::link(Path("in/a.pdf").c_str(), Path("in/a.pdf.link").c_str()) != 0) {
      return false;
    }
    std::vector<std::string> e(connector::kInboundSize);
    e[Index(Inbound::kFromLine)] = "jane@example.com";
    e[Index(Inbound::kRecipientAddresses)] = "5551234@fax.example.com";
    e[Index(Inbound::kAttachmentPaths)] = Path("in/a.pdf");
    e[Index(Inbound::kBodyPath)] = Path("in/body.html");
    e[Index(Inbound::kStatus)] = "0";
    e[Index(Inbound::kMessageId)] = "M1";
    TheMailbox().queue.push_back(inprocess::MakeArray(e));
    return true;
  }
  // The stored file of the item named `name`, or empty.
  std::string StoredContent(const CMessage& record, const std::string& name) const {
    for (const auto& item : record.Files) {
      std::string path, item_name;
      item->GetItem(&path, &item_name, nullptr, nullptr, nullptr, nullptr);
      if (item_name == name) return ReadFile(path.substr(dir_.size() + 1));
    }
    return {};
  }

  std::unique_ptr<platform::ScopedFileCalls> calls_;
};

TEST_F(FaultTest, APollLosesNoFileWhateverFails) {
  // An attachment is renamed into the store where it can be, else copied (a
  // second link to it here); each row runs both ways.
  enum Way { kRename, kCopy };
  struct Outcome {
    int result;            // of GetNextMessage: 1 submitted, 0 sent to badmail
    const char* reported;  // a trace line that says what happened
  };
  struct Row {
    const char* label;
    Fault fault;
    Outcome way[2];
  };
  constexpr char kCopyFailed[] = "copy to the message store failed; source kept";
  constexpr char kBodyFailed[] = "body conversion failed; source kept";
  const Row rows[] = {
      {"opening the received files", {Fault::kOpen, "/in/"}, {{0, kBodyFailed}, {0, kCopyFailed}}},
      {"reading the received files", {Fault::kRead, "/in/"}, {{0, kBodyFailed}, {0, kCopyFailed}}},
      {"writing into the store (disk full)",
       {Fault::kWrite, "/store/", ENOSPC},
       {{0, kBodyFailed}, {0, kCopyFailed}}},
      {"creating files in the store",
       {Fault::kCreateInStore, "/store/"},
       {{0, "could not make a file in the message store; source kept"}, {0, kCopyFailed}}},
      {"deleting the received files",
       {Fault::kRemove, "/in/"},
       {{1, "source file could not be deleted"}, {1, "source file could not be deleted"}}},
      {"renaming into the store", {Fault::kRename, "/store/", EXDEV}, {{1, nullptr}, {1, nullptr}}},
      {"writing the trace log (disk full)",
       {Fault::kWrite, "$28eo32.log", ENOSPC},
       {{1, nullptr}, {1, nullptr}}},
  };
  for (const Row& row : rows) {
    for (const Way way : {kRename, kCopy}) {
      SCOPED_TRACE(std::string(row.label) + (way == kRename ? ", renamed" : ", copied"));
      const Outcome& want = row.way[way];
      LoadDriver();
      TheMailbox().Reset();
      ::remove(Path("Data/$28eo32.log").c_str());
      ::remove(Path("Data/error.log").c_str());
      ::remove(Path("in/a.pdf.link").c_str());
      g_fault = Fault();
      ASSERT_TRUE(QueueMailM1(way == kCopy));
      CMessage record;
      auto driver = MakeDriver(&service_, &record);  // start-up before the fault
      g_fault = row.fault;
      EXPECT_EQ(GetNextMessage(driver->get()), want.result);
      g_fault = Fault();

      const bool body_at_source = ReadFile("in/body.html") == "<p>Hello</p>";
      const bool attachment_at_source = ReadFile("in/a.pdf") == "%PDF-1.4 attachment";
      std::vector<std::string> stored;
      platform::ListDirectory(Path("Data/store"), &stored);
      if (want.result == 1) {
        // Deleted from the mailbox; each file is in the store or still at
        // the source.
        EXPECT_EQ(TheMailbox().deleted, std::vector<std::u16string>{u"M1"});
        EXPECT_TRUE(body_at_source || StoredContent(record, "body.html") == "Hello");
        EXPECT_TRUE(attachment_at_source ||
                    StoredContent(record, "a.pdf") == "%PDF-1.4 attachment");
        EXPECT_EQ(record.FileCount, 2);
        EXPECT_EQ(stored.size(), 2u);
      } else {
        // Kept whole in badmail; nothing of it in the record or the store,
        // the file that failed still at its source, one line in the log.
        EXPECT_EQ(TheMailbox().deleted, std::vector<std::u16string>{});
        EXPECT_EQ(TheMailbox().badmailed, std::vector<std::u16string>{u"M1"});
        EXPECT_EQ(record.FileCount, 0);
        EXPECT_TRUE(record.Files.empty());
        EXPECT_EQ(stored, std::vector<std::string>{});
        EXPECT_TRUE(body_at_source || attachment_at_source);
        const auto errors = ErrorTexts();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Mail not submitted, moved to badmail: file \"", 0), 0u)
            << errors[0];
      }
      // Every item in the record names a stored file.
      for (const auto& item : record.Files) {
        std::string path;
        item->GetItem(&path, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(platform::IsRegularFile(path)) << path;
      }
      if (want.reported) {
        EXPECT_TRUE(Traced(want.reported)) << "no trace line: " << want.reported;
      }
      for (const std::string& name : stored) ::remove(Path("Data/store/" + name).c_str());
    }
  }
}

// Another process sharing the store takes the name the store gave, between
// the naming and the making: once for the attachment (renamed or copied),
// once for the body.
int g_races = 0;  // names still to take away
void TakeFirst(const char* path) {
  if (g_races > 0 && std::string(path).find("/store/FX") != std::string::npos) {
    --g_races;
    const int fd = platform::RealFileCalls().open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    (void)!platform::RealFileCalls().write(fd, "another mail's", 14);
    platform::RealFileCalls().close(fd);
  }
}
int RacingRenameNoReplace(const char* from, const char* to) {
  TakeFirst(to);
  return platform::RealFileCalls().rename_noreplace(from, to);
}
int RacingOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) && (flags & O_EXCL)) TakeFirst(path);
  return platform::RealFileCalls().open(path, flags, mode);
}

TEST_F(FaultTest, ANameTakenMeanwhileIsLeftToItsFileAndAnotherIsUsed) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "renamed");
    LoadDriver();
    TheMailbox().Reset();
    ::remove(Path("in/a.pdf.link").c_str());
    ASSERT_TRUE(QueueMailM1(copied));
    CMessage record;
    auto driver = MakeDriver(&service_, &record);
    platform::FileCalls().open = RacingOpen;
    platform::FileCalls().rename_noreplace = RacingRenameNoReplace;
    g_races = 2;
    EXPECT_EQ(GetNextMessage(driver->get()), 1);
    g_races = 0;
    EXPECT_EQ(StoredContent(record, "a.pdf"), "%PDF-1.4 attachment");
    EXPECT_EQ(StoredContent(record, "body.html"), "Hello");
    std::vector<std::string> stored;
    platform::ListDirectory(Path("Data/store"), &stored);
    ASSERT_EQ(stored.size(), 4u);
    int others = 0;
    for (const std::string& name : stored) {
      if (ReadFile("Data/store/" + name) == "another mail's") ++others;
      ::remove(Path("Data/store/" + name).c_str());
    }
    EXPECT_EQ(others, 2) << "a file that took a name first was replaced";
  }
}

TEST_F(FaultTest, AnErrorLineIsDroppedWhileAnotherProcessHoldsTheLog) {
  std::vector<std::string> e(connector::kInboundSize);
  e[Index(Inbound::kStatus)] = "2";
  e[Index(Inbound::kMessageId)] = "M1";
  TheMailbox().queue.push_back(inprocess::MakeArray(e));
  auto driver = MakeDriver();
  {
    HeldByAnotherProcess held(Path("Data/error.log"));
    EXPECT_EQ(GetNextMessage(driver->get()), 0);
  }
  EXPECT_TRUE(ErrorLines().empty());
  // The trace log still says what went wrong.
  EXPECT_TRUE(
      Traced("Exchange Credentials not set. Please set username and password in configuration."));
  EXPECT_TRUE(TheMailbox().badmailed.empty());
}

TEST_F(FaultTest, ASendLosesNoFileWhateverFails) {
  struct Row {
    const char* label;
    Fault fault;
    int want_put;
    bool files_kept;
  };
  const Row rows[] = {
      {"opening the body", {Fault::kOpen, "/out/body.txt"}, 0, true},
      {"reading the body", {Fault::kRead, "/out/body.txt"}, 0, true},
      {"deleting after the send", {Fault::kRemove, "/out/"}, 1, true},
      {"writing the trace log (disk full)", {Fault::kWrite, "$28eo32.log", ENOSPC}, 1, false},
  };
  ::mkdir(Path("out").c_str(), 0755);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    TheMailbox().Reset();
    g_fault = Fault();
    WriteFile("out/body.txt", "Hello");
    WriteFile("out/a.pdf", "%PDF");
    CMessage record;
    for (const char* f : {"out/body.txt", "out/a.pdf"}) {
      auto* item = new CFileItem();
      item->PutItem(Path(f), f, "", 4, FT_TEXT, 0);
      record.AddFile(item);
    }
    auto* r = new CCorrespondent();
    r->Name = "bob";
    r->MailDomain = "example.com";
    record.AddRecipient(r);
    auto driver = MakeDriver(&service_, &record);
    g_fault = row.fault;
    EXPECT_EQ(PutMessage(driver->get()), row.want_put);
    g_fault = Fault();
    EXPECT_EQ(Exists("out/body.txt"), row.files_kept);
    EXPECT_EQ(Exists("out/a.pdf"), row.files_kept);
    // Sent only when it says so: a kept file was either not sent or is an
    // extra copy of a sent one, never a loss.
    EXPECT_EQ(TheMailbox().sent.size(), row.want_put == 1 ? 1u : 0u);
  }
}

TEST_F(FaultTest, AFailedSendIsReportedOnlyInTheTraceWhileTheLogIsHeld) {
  WriteFile("in/body.txt", "Hello");
  auto* item = new CFileItem();
  item->PutItem(Path("in/body.txt"), "body.txt", "", 5, FT_TEXT, 0);
  record_.AddFile(item);
  TheMailbox().send_result = 12;
  auto driver = MakeDriver();
  {
    HeldByAnotherProcess held(Path("Data/error.log"));
    EXPECT_EQ(PutMessage(driver->get()), 0);
  }
  EXPECT_TRUE(Exists("in/body.txt"));
  EXPECT_TRUE(ErrorLines().empty());
  EXPECT_TRUE(Traced("Failed to send mail message to recipient. Check permissions"));
}

// Putting errored messages back (a rename to .SIN without replacing): a
// failed listing or rename restores less, never loses or overwrites a file.
TEST_F(FaultTest, ARestoreLosesNoMessageWhateverFails) {
  using testing_support::Call;
  using testing_support::SeamFault;
  struct Row {
    SeamFault fault;
    int want;
    std::vector<std::string> want_files;
  };
  const Row rows[] = {
      {{Call::kOpendir, "FaxIn"}, -1, {"a.ERR", "b.ERR", "b.SIN"}},
      {{Call::kReaddir, "FaxIn"}, -1, {"a.ERR", "b.ERR", "b.SIN"}},
      {{Call::kRenameNoReplace, "/a."}, 0, {"a.ERR", "b.ERR", "b.SIN"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(testing_support::CallName(row.fault.call)) + " on " + row.fault.where);
    const std::string dir = "FaxIn" + std::to_string(n++);
    ::mkdir(Path(dir).c_str(), 0755);
    WriteServiceSettings("[Corvane]\r\nPathFaxin=" + Path(dir) + "\r\n");
    auto driver = MakeDriver(&service_, nullptr);  // restores at once: an empty folder yet
    WriteFile(dir + "/a.ERR", "a");
    WriteFile(dir + "/b.ERR", "b");
    WriteFile(dir + "/b.SIN", "already waiting");
    int got = 0;
    {
      testing_support::ScopedSeamFault fault(row.fault);
      got = driver->get()->RestoreErrMessages();
    }
    EXPECT_EQ(got, row.want);
    std::vector<std::string> files;
    platform::ListDirectory(Path(dir), &files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, row.want_files);
    EXPECT_EQ(ReadFile(dir + "/b.SIN"), "already waiting") << "never overwritten";
  }
}

}  // namespace
