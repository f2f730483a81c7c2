// Files of a received mail taken into the message store: how they are typed
// and ordered, which sources are deleted, and which are left alone because
// they were refused or could not be stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "tests/integration/harness.h"

namespace {

using connector::Inbound;
using nlohmann::json;
using testing_support::DriverTest;
using testing_support::MailArray;

constexpr char kZeroLength[] = "file length is 0 for some reason";
constexpr char kNoBody[] = "failed to remove HTML part or HTML body empty";

using Item = testing_support::FileItemValues;

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  \"" + l + "\"";
  return s;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The message store's directory, for the fault injectors below, which
// cannot capture.
std::string g_store;

bool InStore(const char* path) { return path && std::string(path).rfind(g_store, 0) == 0; }

bool FdInStore(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return InStore(target);
}

// A full disk under the store.
ssize_t WriteFailsInStore(int fd, const void* buf, size_t count) {
  if (FdInStore(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return platform::RealFileCalls().write(fd, buf, count);
}

// A store that lets new names be made (O_EXCL) but no file be written.
int OpenForWritingFailsInStore(const char* path, int flags, mode_t mode) {
  if (InStore(path) && (flags & O_ACCMODE) != O_RDONLY && !(flags & O_EXCL)) {
    errno = EACCES;
    return -1;
  }
  return platform::RealFileCalls().open(path, flags, mode);
}

// How an attachment reaches the store: renamed onto its stored name, or
// copied because a second link to the source exists.
enum class Way { kRename, kCopy };
const char* WayName(Way way) { return way == Way::kRename ? "renamed" : "copied"; }

class IntakeTest : public DriverTest {
 protected:
  // Writes a received file; for the copy way a second name is linked to it,
  // which rules out the rename.
  void WriteSource(Way way, const std::string& relative, const std::string& content) {
    ::remove(Path(relative + ".link").c_str());
    WriteFile(relative, content);
    if (way == Way::kCopy) {
      ASSERT_EQ(::link(Path(relative).c_str(), Path(relative + ".link").c_str()), 0);
    }
  }

  void SetUp() override {
    DriverTest::SetUp();
    g_store = Path("Data/store/");
  }

  // Polls the mail into record_.
  int PollMail(const json& mail) {
    WriteScript({{"receive", {mail}}});
    auto driver = MakeDriver();
    return GetNextMessage(driver->get());
  }

  std::vector<Item> Items() const { return testing_support::FileItems(record_); }
  std::vector<std::string> ItemNames() const {
    std::vector<std::string> names;
    for (const Item& i : Items()) names.push_back(i.name);
    return names;
  }

  // The files of the store, as full paths, in name order.
  std::vector<std::string> StoreFiles() const {
    std::vector<std::string> names;
    platform::ListDirectory(g_store, &names);
    for (std::string& n : names) n = g_store + n;
    std::sort(names.begin(), names.end());
    return names;
  }
  // The store holds exactly the record's files: nothing left behind.
  void ExpectStoreHoldsOnlyTheItems() const {
    std::vector<std::string> paths;
    for (const Item& i : Items()) paths.push_back(i.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(StoreFiles(), paths) << "got" << Join(StoreFiles()) << "\nwant" << Join(paths);
  }
};

TEST_F(IntakeTest, AttachmentsAreTypedByExtensionAndMovedInByteForByte) {
  struct Row {
    std::string file;
    FILETYPE want_type;
    std::string want_suffix;  // of the stored path
  };
  const std::vector<Row> rows = {
      {"a.TXT", FT_TEXT, ".TXT"},
      {"b.tif", FT_IMAGE, ".tif"},
      {"c.ps", FT_POSTSCRIPT, ".ps"},
      {"d.pcl", FT_PCL, ".pcl"},
      {"e.fax", FT_FAX, ".fax"},
      {"f.pdf", FT_IMAGE, ".pdf"},
      {"g.docx", FT_IMAGE, ".docx"},
      {"h.PcX", FT_IMAGE, ".PcX"},
      {"i.report.Ps", FT_POSTSCRIPT, ".Ps"},
      {"noext", FT_TEXT, ""},
  };
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Both ways give a stored file what a copy into a new store file gives.
  const mode_t want_mode = 0644 & ~mask;
  for (const Way way : {Way::kRename, Way::kCopy}) {
    SCOPED_TRACE(WayName(way));
    LoadDriver();
    record_.Files.clear();
    record_.FileCount = 0;
    std::string list;
    for (size_t i = 0; i < rows.size(); ++i) {
      WriteSource(way, "in/" + rows[i].file,
                  std::string("content of ") + rows[i].file + '\0' + "end");
      ::chmod(Path("in/" + rows[i].file).c_str(), 0600);
      list += (i ? "," : "") + Path("in/" + rows[i].file);
    }
    ASSERT_EQ(PollMail(MailArray({{Inbound::kAttachmentPaths, list}})), 1);

    const std::vector<Item> items = Items();
    ASSERT_EQ(items.size(), rows.size());
    EXPECT_EQ(record_.FileCount, static_cast<int32_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(row.file);
      const Item& got = items[i];
      const std::string content = std::string("content of ") + row.file + '\0' + "end";
      EXPECT_EQ(got.name, row.file);
      EXPECT_EQ(got.type, row.want_type) << "got " << got.type << ", want " << row.want_type;
      EXPECT_EQ(got.size, static_cast<int32_t>(content.size()));
      EXPECT_EQ(got.text, "");
      EXPECT_EQ(got.flag, 0);
      const std::string file_name = got.path.substr(got.path.rfind('/') + 1);
      if (row.want_suffix.empty()) {
        EXPECT_EQ(file_name.find('.'), std::string::npos) << "got " << got.path;
      } else {
        EXPECT_EQ(got.path.substr(got.path.size() - row.want_suffix.size()), row.want_suffix);
      }
      EXPECT_EQ(ReadFile(got.path.substr(dir_.size() + 1)), content);
      EXPECT_FALSE(Exists("in/" + row.file));
      struct stat st {};
      ASSERT_EQ(::stat(got.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, want_mode) << std::oct << "got " << (st.st_mode & 07777);
      EXPECT_EQ(st.st_nlink, 1u);
    }
    ExpectStoreHoldsOnlyTheItems();
    for (const Item& i : Items()) ::remove(i.path.c_str());
  }
}

// The folders synced while a mail is taken in, for the fsync hook below.
std::vector<std::string> g_synced_folders;
int fail_folder_sync = 0;  // errno for a folder's sync, 0 for none

int CountFolderSync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    g_synced_folders.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    if (fail_folder_sync != 0) {
      errno = fail_folder_sync;
      return -1;
    }
  }
  return platform::RealFileCalls().fsync(fd);
}

// A record names the store's new files, so their names are on the disk
// with it: the store's folder is synced once for a whole mail, after its
// last file. A sync that fails is told in the trace and costs the mail
// nothing, since its files are in place.
TEST_F(IntakeTest, TheStoresFolderIsSyncedOncePerMail) {
  for (const int fail : {0, EIO}) {
    SCOPED_TRACE(fail ? "sync fails" : "sync works");
    LoadDriver();
    record_.Files.clear();
    record_.FileCount = 0;
    WriteSource(Way::kRename, "in/a.pdf", "one");
    WriteSource(Way::kCopy, "in/b.pdf", "two");
    WriteFile("in/body.html", "<p>Hello</p>");
    g_synced_folders.clear();
    fail_folder_sync = fail;
    int got = 0;
    {
      platform::ScopedFileCalls restore;
      platform::FileCalls().fsync = CountFolderSync;
      got = PollMail(
          MailArray({{Inbound::kAttachmentPaths, Path("in/a.pdf") + "," + Path("in/b.pdf")},
                     {Inbound::kBodyPath, Path("in/body.html")}}));
    }
    EXPECT_EQ(got, 1);
    EXPECT_EQ(Items().size(), 3u);
    ASSERT_EQ(g_synced_folders.size(), 1u);
    EXPECT_EQ(g_synced_folders[0] + "/", g_store);
    EXPECT_EQ(Has(TraceLines(), "the message store's folder could not be synced"), fail != 0);
    for (const Item& i : Items()) ::remove(i.path.c_str());
  }
}

// A file named in UTF-8 on disk reaches the driver in its code page and is
// taken in under that name.
TEST_F(IntakeTest, NamesOutsideAsciiAreFoundOnDisk) {
  WriteFile(
      "in/Pr\xC3\xBC"
      "fbericht M\xC3\xA4rz.pdf",
      "%PDF");
  WriteFile("in/K\xC3\xB6rper.html",
            "<p>Gr\xFC\xDF"
            "e</p>");
  ASSERT_EQ(PollMail(MailArray({{Inbound::kAttachmentPaths, Path("in/Pr\xC3\xBC"
                                                                 "fbericht M\xC3\xA4rz.pdf")},
                                {Inbound::kBodyPath, Path("in/K\xC3\xB6rper.html")}})),
            1);
  ASSERT_EQ(ItemNames(), (std::vector<std::string>{"K\xF6rper.html",
                                                   "Pr\xFC"
                                                   "fbericht M\xE4rz.pdf"}));
  EXPECT_EQ(ReadFile(Items()[1].path.substr(dir_.size() + 1)), "%PDF");
  EXPECT_EQ(Items()[1].size, 4);
  EXPECT_FALSE(
      Exists("in/Pr\xC3\xBC"
             "fbericht M\xC3\xA4rz.pdf"));
  EXPECT_FALSE(Exists("in/K\xC3\xB6rper.html"));
  ExpectStoreHoldsOnlyTheItems();
}

TEST_F(IntakeTest, BodyFirstThenAttachmentsInOrderZeroLengthLeftAlone) {
  WriteFile("in/first.pdf", "1");
  WriteFile("in/empty.pdf", "");
  // Larger than one copy buffer, every byte value in it.
  std::string big(300001, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  WriteFile("in/second.tif", big);
  WriteFile("in/body.html", "<p>Hello</p>");
  // The trailing comma names an empty path, which has no length either.
  const std::string list =
      Path("in/first.pdf") + "," + Path("in/empty.pdf") + "," + Path("in/second.tif") + ",";
  ASSERT_EQ(PollMail(MailArray(
                {{Inbound::kAttachmentPaths, list}, {Inbound::kBodyPath, Path("in/body.html")}})),
            1);

  ASSERT_EQ(ItemNames(), (std::vector<std::string>{"body.html", "first.pdf", "second.tif"}));
  EXPECT_EQ(record_.FileCount, 3);
  EXPECT_EQ(ReadFile(Items()[0].path.substr(dir_.size() + 1)), "Hello");
  EXPECT_TRUE(ReadFile(Items()[2].path.substr(dir_.size() + 1)) == big);
  EXPECT_EQ(Items()[2].size, 300001);
  EXPECT_TRUE(Exists("in/empty.pdf"));
  const auto lines = TraceLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kZeroLength), 2) << Join(lines);
  ExpectStoreHoldsOnlyTheItems();
}

TEST_F(IntakeTest, BodyThatConvertsToNothingIsDeletedWithoutAnItem) {
  WriteFile("in/a.pdf", "%PDF");
  WriteFile("in/body.html", "<html>\r\n<p> </p>&nbsp;<br>\r\n</html>");
  ASSERT_EQ(PollMail(MailArray({{Inbound::kAttachmentPaths, Path("in/a.pdf")},
                                {Inbound::kBodyPath, Path("in/body.html")}})),
            1);

  EXPECT_EQ(ItemNames(), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(record_.FileCount, 1);
  EXPECT_FALSE(Exists("in/body.html"));
  EXPECT_TRUE(Has(TraceLines(), kNoBody));
  ExpectStoreHoldsOnlyTheItems();
}

TEST_F(IntakeTest, AFileThatCannotBeTakenInSendsTheMailToBadmail) {
  const std::string refused = "file refused: ";
  struct Row {
    const char* label;
    std::string attachment;  // element 4
    std::string body;        // element 6
    std::string kept;        // a source that must survive
    std::string want_trace;  // a line, or the start of one
    std::string want_why;    // in the error log's line
  };
  const std::vector<Row> rows = {
      {"relative attachment", "in/a.pdf", "", "in/a.pdf", refused, "not an absolute path"},
      {"attachment through ..", Path("in/../in/a.pdf"), "", "in/a.pdf", refused,
       "the path climbs with .."},
      {"attachment symlink", Path("in/link.pdf"), "", "in/link.pdf", refused, "a symbolic link"},
      {"attachment directory", Path("in/dir.pdf"), "", "in/dir.pdf/inside", refused, "a directory"},
      {"attachment fifo", Path("in/pipe.pdf"), "", "in/pipe.pdf", kZeroLength,
       "not a regular file"},
      {"missing attachment", Path("in/missing.pdf"), "", "in/a.pdf", kZeroLength, "no such file"},
      // Taking a file in deletes it and sends it out: the driver's and the
      // service's own files are never the mail's, under any name.
      {"the driver's settings", Path("Data/DRIVER.INI"), "", "Data/DRIVER.INI",
       refused + "the driver's settings file; left where it is", "the driver's settings file"},
      {"a hard link to the driver's settings", Path("in/settings.pdf"), "", "in/settings.pdf",
       refused + "the driver's settings file (a link to it); left where it is",
       "the driver's settings file (a link to it)"},
      {"the service's settings", Path("Data/Driver.ini"), "", "Data/Driver.ini",
       refused + "the service's settings file; left where it is", "the service's settings file"},
      {"the trace log", Path("Data/$28eo32.log"), "", "Data/$28eo32.log",
       refused + "the trace log; left where it is", "the trace log"},
      {"the error log as body", "", Path("Data/error.log"), "Data/error.log",
       refused + "the error log; left where it is", "the error log"},
      {"a file of the store", Path("Data/store/FX0.pdf"), "", "Data/store/FX0.pdf",
       refused + "a file of the message store; left where it is", "a file of the message store"},
      {"relative body", "", "in/body.html", "in/body.html", refused, "not an absolute path"},
      {"body symlink", "", Path("in/link.html"), "in/link.html", refused, "a symbolic link"},
      {"body through ..", "", Path("in/../in/body.html"), "in/body.html", refused,
       "the path climbs with .."},
  };
  WriteFile("in/a.pdf", "%PDF");
  WriteFile("in/body.html", "<p>text</p>");
  ASSERT_EQ(::symlink(Path("in/a.pdf").c_str(), Path("in/link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(Path("in/body.html").c_str(), Path("in/link.html").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("in/dir.pdf").c_str(), 0755), 0);
  WriteFile("in/dir.pdf/inside", "x");
  ASSERT_EQ(::mkfifo(Path("in/pipe.pdf").c_str(), 0644), 0);
  ASSERT_EQ(::link(Path("Data/DRIVER.INI").c_str(), Path("in/settings.pdf").c_str()), 0);
  WriteServiceSettings("[Corvane]\r\nVerifFileSubmitted=0\r\n");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    record_.Files.clear();
    record_.FileCount = 0;
    ::remove(Path("Data/$28eo32.log").c_str());
    WriteFile("Data/error.log", "earlier line\r\n");
    WriteFile("Data/store/FX0.pdf", "another fax");
    // The first attachment is taken in before the refused one; it must not
    // stay behind in the store either.
    WriteFile("in/first.pdf", "%PDF first");
    const std::string attachments =
        row.attachment.empty() ? "" : Path("in/first.pdf") + "," + row.attachment;
    ASSERT_EQ(PollMail(MailArray(
                  {{Inbound::kAttachmentPaths, attachments}, {Inbound::kBodyPath, row.body}})),
              0);
    EXPECT_EQ(ItemNames(), std::vector<std::string>()) << "got" << Join(ItemNames());
    EXPECT_EQ(record_.FileCount, 0);
    EXPECT_TRUE(Exists(row.kept));
    EXPECT_TRUE(Exists("in/a.pdf"));
    EXPECT_TRUE(Exists("in/body.html"));
    const auto lines = TraceLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(row.want_trace, 0) == 0; }))
        << "want a line starting \"" << row.want_trace << "\" in" << Join(lines);
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{g_store + "FX0.pdf"})
        << "got" << Join(StoreFiles());
    const std::string name(
        platform::FileNameOf(row.attachment.empty() ? row.body : row.attachment));
    const std::vector<std::string> want_errors = {
        "earlier line", "Mail not submitted, moved to badmail: file \"" + name +
                            "\" could not be taken in (" + row.want_why + ")"};
    EXPECT_EQ(ErrorTexts(), want_errors) << Join(ErrorTexts());
    const auto journal = Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back()["method"], "MoveToBadmail") << journal.back().dump();
  }
}

TEST_F(IntakeTest, TheDriversFoldersMayHoldAConnectorsFiles) {
  // Only the driver's own files are refused, not the folders they are in.
  ASSERT_TRUE(platform::MakeDirectories(Path("Data/outbox/mail-1")));
  WriteFile("Data/outbox/mail-1/a.pdf", "%PDF");
  WriteFile("Data/outbox/mail-1/body.html", "<p>Hi</p>");
  ASSERT_EQ(PollMail(MailArray({{Inbound::kAttachmentPaths, Path("Data/outbox/mail-1/a.pdf")},
                                {Inbound::kBodyPath, Path("Data/outbox/mail-1/body.html")}})),
            1);
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"body.html", "a.pdf"}));
  ExpectStoreHoldsOnlyTheItems();
}

TEST_F(IntakeTest, FilesThatCannotBeStoredAreKeptAndTheMailGoesToBadmail) {
  struct Row {
    const char* label;
    void (*inject)(platform::FileCallTable&);
    Way way;
    std::string kept;  // the source of the file that could not be stored
    const char* want_trace;
  };
  auto disk_full = [](platform::FileCallTable& t) { t.write = WriteFailsInStore; };
  auto no_writing = [](platform::FileCallTable& t) { t.open = OpenForWritingFailsInStore; };
  const std::vector<Row> rows = {
      // A rename writes nothing, so the body is what fails.
      {"disk full, attachment renamed", disk_full, Way::kRename, "in/body.html",
       "body conversion failed; source kept"},
      {"disk full, attachment copied", disk_full, Way::kCopy, "in/a.pdf",
       "copy to the message store failed; source kept"},
      {"store refuses writing, attachment renamed", no_writing, Way::kRename, "in/body.html",
       "body conversion failed; source kept"},
      // A copy makes its file new, which this store allows.
      {"store refuses writing, attachment copied", no_writing, Way::kCopy, "in/body.html",
       "body conversion failed; source kept"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    record_.Files.clear();
    record_.FileCount = 0;
    ::remove(Path("Data/$28eo32.log").c_str());
    ::remove(Path("Data/error.log").c_str());
    WriteSource(row.way, "in/a.pdf", "%PDF-1.4 attachment");
    WriteFile("in/body.html", "<p>body</p>");
    {
      platform::ScopedFileCalls restore;
      row.inject(platform::FileCalls());
      ASSERT_EQ(PollMail(MailArray({{Inbound::kAttachmentPaths, Path("in/a.pdf")},
                                    {Inbound::kBodyPath, Path("in/body.html")}})),
                0);
    }
    EXPECT_EQ(ItemNames(), std::vector<std::string>()) << "got" << Join(ItemNames());
    EXPECT_EQ(record_.FileCount, 0);
    EXPECT_TRUE(Exists(row.kept));
    EXPECT_EQ(ReadFile("in/body.html"), "<p>body</p>");  // never reached, or kept
    EXPECT_TRUE(Has(TraceLines(), row.want_trace)) << Join(TraceLines());
    EXPECT_EQ(ErrorTexts().size(), 1u) << Join(ErrorTexts());
    EXPECT_EQ(StoreFiles(), std::vector<std::string>()) << "got" << Join(StoreFiles());
    EXPECT_EQ(Journal().back()["method"], "MoveToBadmail");
  }
}

}  // namespace
