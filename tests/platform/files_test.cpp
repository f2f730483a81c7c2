// Path mapping, the share-mode emulation, CopyFile and the system-call seam,
// all on real files in a scratch directory.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/platform/scratch.h"

namespace platform {
namespace {

using File = platform::File;
using Mode = File::Mode;
using Share = File::Share;

std::string Quote(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "(none)"; }

TEST(ResolvePathTest, MatchesComponentsIgnoringCase) {
  scratch::TempDir dir;
  scratch::ScopedCwd cwd(dir.path());
  scratch::WriteFile("data/driver.ini", "x");
  scratch::WriteFile("Exact/File.txt", "x");
  scratch::WriteFile("exact/file.txt", "x");
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"Data\\DRIVER.INI", "data/driver.ini"},
      {".\\DATA\\DRIVER.INI", "./data/driver.ini"},
      {"data/driver.ini", "data/driver.ini"},
      {"DATA/Driver.Ini", "data/driver.ini"},
      // Spelled as on disk: taken as written even where another spelling exists.
      {"Exact\\File.txt", "Exact/File.txt"},
      {"exact\\file.txt", "exact/file.txt"},
      // Missing components keep the case they were given.
      {"Data\\New.TXT", "data/New.TXT"},
      {"Missing\\Sub\\X.TXT", "Missing/Sub/X.TXT"},
      // The folder spelled as on disk, the name not: only the name is looked up.
      {"data\\DRIVER.INI", "data/driver.ini"},
      {"exact\\FILE.TXT", "exact/file.txt"},
      {"DATA", "data"},
      {"DATA\\", "data/"},
      {dir.path() + "\\DATA\\DRIVER.INI", dir.path() + "/data/driver.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = ResolvePath(c.path);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(ResolvePathTest, BothWindowsSpellingsReachTheSameFile) {
  scratch::TempDir dir;
  scratch::ScopedCwd cwd(dir.path());
  scratch::WriteFile("Data/DRIVER.INI", "contents");
  for (const char* path : {"Data\\DRIVER.INI", ".\\DATA\\DRIVER.INI", "data\\driver.ini"}) {
    SCOPED_TRACE(path);
    File f = File::Open(path, Mode::kRead, Share::kShared);
    ASSERT_TRUE(f.IsOpen()) << "errno " << errno;
    std::string text;
    ASSERT_TRUE(f.ReadToEnd(&text));
    EXPECT_EQ(text, "contents");
  }
}

TEST(ResolvePathTest, CreatedFileKeepsTheCaseItWasGiven) {
  scratch::TempDir dir;
  scratch::ScopedCwd cwd(dir.path());
  scratch::WriteFile("data/driver.ini", "");
  File f = File::Open("DATA\\NewFile.Log", Mode::kWriteNew, Share::kShared);
  ASSERT_TRUE(f.IsOpen()) << "errno " << errno;
  ASSERT_TRUE(f.Write("hello"));
  f.Close();

  std::vector<std::string> names;
  ASSERT_TRUE(ListDirectory("data", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NewFile.Log", "driver.ini"}));
  // And any spelling finds it again.
  EXPECT_EQ(FileSize(".\\Data\\NEWFILE.LOG"), 5);
}

// The layer takes and gives code-page paths; the disk spells names in UTF-8.
TEST(CodePagePathTest, NamesAreUtf8OnDiskAndCodePageInTheLayer) {
  scratch::TempDir dir;
  scratch::ScopedCwd cwd(dir.path());
  const std::string ansi_dir = "B\xFCro";  // "Büro"
  const std::string ansi_name =
      "Pr\xFC"
      "fbericht M\xE4rz.pdf";  // "Prüfbericht März.pdf"
  ASSERT_TRUE(MakeDirectories(ansi_dir));
  EXPECT_TRUE(scratch::Exists(dir / "B\xC3\xBCro"));
  File f = File::Open(ansi_dir + "\\" + ansi_name, Mode::kCreateEmpty, Share::kShared);
  ASSERT_TRUE(f.IsOpen());
  ASSERT_TRUE(f.Write("%PDF"));
  f.Close();
  const std::string utf8_path = dir /
                                "B\xC3\xBCro/Pr\xC3\xBC"
                                "fbericht M\xC3\xA4rz.pdf";
  EXPECT_EQ(scratch::ReadFile(utf8_path).value_or("(none)"), "%PDF");

  std::vector<std::string> names;
  ASSERT_TRUE(ListDirectory(ansi_dir, &names));
  EXPECT_EQ(names, std::vector<std::string>{ansi_name});
  // Case is matched on the code-page text, ASCII letters only, as before.
  EXPECT_EQ(ResolvePath("b\xFCRO\\PR\xFC"
                        "FBERICHT M\xE4RZ.PDF"),
            ansi_dir + "/" + ansi_name);
  EXPECT_EQ(FileSize(ansi_dir + "/" + ansi_name), 4);
  EXPECT_TRUE(IsRegularFile(ansi_dir + "/" + ansi_name));
  EXPECT_EQ(CanonicalPath(ansi_dir + "/" + ansi_name),
            CanonicalPath(".") + "/" + ansi_dir + "/" + ansi_name);
  ASSERT_TRUE(CopyFile(ansi_dir + "/" + ansi_name, "Kopie \x80.pdf", true));  // "Kopie €.pdf"
  EXPECT_EQ(scratch::ReadFile(dir / "Kopie \xE2\x82\xAC.pdf").value_or("(none)"), "%PDF");
  ASSERT_TRUE(RenameFile("Kopie \x80.pdf", ansi_dir + "/\xE9t\xE9.pdf"));
  EXPECT_TRUE(scratch::Exists(dir / "B\xC3\xBCro/\xC3\xA9t\xC3\xA9.pdf"));
  EXPECT_TRUE(RemoveFile(ansi_dir + "/\xE9t\xE9.pdf"));
  EXPECT_FALSE(scratch::Exists(dir / "B\xC3\xBCro/\xC3\xA9t\xC3\xA9.pdf"));

  // A name the code page cannot spell comes back with '?' for each such
  // character and opens nothing: only a connector can make it safe.
  scratch::WriteFile(dir / "B\xC3\xBCro/\xE5\xA0\xB1\xE5\x91\x8A.pdf", "x");  // "報告.pdf"
  ASSERT_TRUE(ListDirectory(ansi_dir, &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"??.pdf", ansi_name}));
  EXPECT_FALSE(IsRegularFile(ansi_dir + "/??.pdf"));
}

TEST(FileNameOfTest, TextAfterTheLastSeparator) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\store\\FX1.TXT", "FX1.TXT"},
      {"/var/store/fx1.txt", "fx1.txt"},
      {"plain.txt", "plain.txt"},
      {"mixed/dir\\name", "name"},
      {"mixed\\dir/name", "name"},
      {"ends\\", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got(FileNameOf(c.path));
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "held.dat";
    scratch::WriteFile(path_, "held contents");
  }

  // What a second opener sees while the file is held exclusively elsewhere.
  void ExpectKeptOut() {
    errno = 0;
    File reader = File::Open(path_, Mode::kRead, Share::kExclusive);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(errno, EWOULDBLOCK) << "got errno " << errno << ", want EWOULDBLOCK";

    File emptier = File::Open(path_, Mode::kCreateEmpty, Share::kExclusive);
    EXPECT_FALSE(emptier.IsOpen());
    EXPECT_FALSE(CopyFile(source_, path_, /*fail_if_exists=*/false));
    // Refused openers must not have emptied, replaced or removed the file.
    EXPECT_EQ(scratch::ReadFile(path_), "held contents")
        << "got " << Quote(scratch::ReadFile(path_));
  }

  void ExpectFree() {
    File f = File::Open(path_, Mode::kRead, Share::kExclusive);
    EXPECT_TRUE(f.IsOpen()) << "errno " << errno;
  }

  scratch::TempDir dir_;
  std::string path_;
  std::string source_ = dir_ / "source.dat";
};

TEST_F(ShareTest, ExclusiveHolderInThisProcessKeepsOthersOut) {
  scratch::WriteFile(source_, "new");
  File holder = File::Open(path_, Mode::kAppendCreate, Share::kExclusive);
  ASSERT_TRUE(holder.IsOpen()) << "errno " << errno;
  ExpectKeptOut();
  holder.Close();
  ExpectFree();
}

TEST_F(ShareTest, ExclusiveHolderInAnotherProcessKeepsOthersOut) {
  scratch::WriteFile(source_, "new");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    File held = File::Open(path_, Mode::kRead, Share::kExclusive);
    char c = held.IsOpen() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y') << "the child could not take the file";
  ExpectKeptOut();

  (void)!::write(release[1], &c, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  ExpectFree();
}

TEST_F(ShareTest, MovedFileCarriesItsLock) {
  const std::string other = dir_ / "other.dat";
  scratch::WriteFile(other, "");
  File a = File::Open(path_, Mode::kRead, Share::kExclusive);
  File b = File::Open(other, Mode::kRead, Share::kExclusive);
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());

  File moved(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(a.fd(), -1);
  EXPECT_FALSE(File::Open(path_, Mode::kRead, Share::kExclusive).IsOpen());

  // Assigning over `moved` closes path_, which frees it; `other` stays held.
  moved = std::move(b);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_TRUE(File::Open(path_, Mode::kRead, Share::kExclusive).IsOpen());
  EXPECT_FALSE(File::Open(other, Mode::kRead, Share::kExclusive).IsOpen());
}

TEST(CopyFileTest, OverwriteOrFailIfExists) {
  const struct {
    const char* name;
    std::optional<std::string> dest_before;
    bool fail_if_exists;
    bool want_ok;
    std::string want_dest;
  } cases[] = {
      {"new destination", std::nullopt, true, true, "source bytes"},
      {"existing kept when asked to fail", "a longer destination", true, false,
       "a longer destination"},
      {"existing replaced and shortened", "a longer destination", false, true, "source bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    scratch::WriteFile(dir / "from", "source bytes");
    if (c.dest_before) scratch::WriteFile(dir / "to", *c.dest_before);
    const bool ok = CopyFile(dir / "from", dir / "to", c.fail_if_exists);
    EXPECT_EQ(ok, c.want_ok) << "got " << ok << ", want " << c.want_ok;
    EXPECT_EQ(scratch::ReadFile(dir / "to"), c.want_dest)
        << "got " << Quote(scratch::ReadFile(dir / "to")) << ", want \"" << c.want_dest << "\"";
    EXPECT_EQ(scratch::ReadFile(dir / "from"), "source bytes");
  }
}

int NoReplaceUnsupported(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

int OtherFileSystem(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

mode_t NewFilesMode() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0644 & ~mask;
}

TEST(MoveToNewNameTest, MovesTheDataAndGivesTheModeOfANewFile) {
  // Where the file system cannot refuse to replace in a rename, a hard link
  // does.
  for (const bool no_replace : {true, false}) {
    SCOPED_TRACE(no_replace ? "renamed" : "linked");
    scratch::TempDir dir;
    scratch::WriteFile(dir / "in/a.pdf", "the attachment");
    ::mkdir((dir / "Store").c_str(), 0755);
    ::chmod((dir / "in/a.pdf").c_str(), 0600);
    MoveResult moved;
    {
      ScopedFileCalls restore;
      if (!no_replace) FileCalls().rename_noreplace = NoReplaceUnsupported;
      moved = MoveToNewName(dir / "IN/A.PDF", dir / "store/FX1.pdf");
    }
    EXPECT_EQ(moved, MoveResult::kMoved);
    EXPECT_EQ(scratch::ReadFile(dir / "Store/FX1.pdf"), "the attachment");
    EXPECT_FALSE(scratch::Exists(dir / "in/a.pdf"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "Store/FX1.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, NewFilesMode());
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST(MoveToNewNameTest, LeavesBothWhenTheNameIsTakenOrOnlyACopyWouldDo) {
  const struct {
    const char* name;
    bool second_link;  // the source has another name
    bool target;       // the target exists
    bool other_fs;     // the rename crosses file systems
    MoveResult want;
  } cases[] = {
      {"a source with two names", true, false, false, MoveResult::kCopyInstead},
      {"another file system", false, false, true, MoveResult::kCopyInstead},
      {"a name taken meanwhile", false, true, false, MoveResult::kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    scratch::WriteFile(dir / "a.pdf", "the attachment");
    if (c.second_link) {
      ASSERT_EQ(::link((dir / "a.pdf").c_str(), (dir / "b.pdf").c_str()), 0);
    }
    if (c.target) scratch::WriteFile(dir / "FX1.pdf", "another mail's");
    MoveResult got;
    {
      ScopedFileCalls restore;
      if (c.other_fs) FileCalls().rename_noreplace = OtherFileSystem;
      got = MoveToNewName(dir / "a.pdf", dir / "FX1.pdf");
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(scratch::ReadFile(dir / "a.pdf"), "the attachment");
    EXPECT_EQ(scratch::ReadFile(dir / "FX1.pdf"),
              c.target ? std::optional<std::string>("another mail's") : std::nullopt);
  }
}

TEST(CopyToNewNameTest, CopiesOnlyToAFreeName) {
  scratch::TempDir dir;
  scratch::WriteFile(dir / "a.pdf", "the attachment");
  scratch::WriteFile(dir / "Store/FX2.pdf", "another mail's");
  EXPECT_TRUE(CopyToNewName(dir / "a.pdf", dir / "STORE/FX1.pdf"));
  EXPECT_EQ(scratch::ReadFile(dir / "Store/FX1.pdf"), "the attachment");
  EXPECT_FALSE(CopyToNewName(dir / "a.pdf", dir / "Store/FX2.pdf"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(scratch::ReadFile(dir / "Store/FX2.pdf"), "another mail's");
  EXPECT_EQ(scratch::ReadFile(dir / "a.pdf"), "the attachment");
  {
    // The caller tells a taken name by errno; closing the source after
    // the failure must not change it, whatever a close leaves there.
    ScopedFileCalls restore;
    FileCalls().close = [](int fd) {
      const int rc = ::close(fd);
      errno = EIO;
      return rc;
    };
    EXPECT_FALSE(CopyToNewName(dir / "a.pdf", dir / "Store/FX2.pdf"));
    EXPECT_EQ(errno, EEXIST);
  }
}

TEST(NameFreeInTest, OnlyAMissingNameInAFolderIsFree) {
  scratch::TempDir dir;
  scratch::WriteFile(dir / "Store/FX1.txt", "");
  const struct {
    std::string folder;
    const char* name;
    bool want;
  } cases[] = {
      {dir / "Store", "FX2.txt", true},
      {dir / "store", "FX2.txt", true},  // the folder found ignoring case
      {dir / "Store", "FX1.txt", false},
      {dir / "Missing", "FX2.txt", false},
      {dir / "Store/FX1.txt", "FX2.txt", false},  // a file, not a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.name);
    EXPECT_EQ(NameFreeIn(c.folder, c.name), c.want);
  }
}

TEST(MakeDirectoriesTest, MakesWhatIsMissingAndFailsThroughAFile) {
  scratch::TempDir dir;
  scratch::WriteFile(dir / "file", "x");
  ::mkdir((dir / "Have").c_str(), 0755);
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {dir / "have/new", true},   // only the last one missing, found ignoring case
      {dir / "a/b/c", true},      // several missing
      {dir / "Have", true},       // there already
      {dir / "file/sub", false},  // through a file
      {dir / "file", false},      // a file, not a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MakeDirectories(c.path), c.want);
    if (c.want) {
      EXPECT_TRUE(IsDirectory(c.path));
    }
  }
  EXPECT_TRUE(IsDirectory(dir / "Have/new"));
}

// Received mail lands in a folder and files no one else can read, and a
// link planted at either name is refused rather than followed.
TEST(PrivateFilesTest, MadeForTheOwnerOnlyAndNeverThroughALink) {
  scratch::TempDir dir;
  ::mkdir((dir / "elsewhere").c_str(), 0755);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "planted").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere/target").c_str(), (dir / "link.eml").c_str()), 0);

  ASSERT_TRUE(MakePrivateDirectory(dir / "mail1"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mail1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  errno = 0;
  EXPECT_FALSE(MakePrivateDirectory(dir / "mail1"));  // made afresh or not at all
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(MakePrivateDirectory(dir / "planted"));
  EXPECT_EQ(errno, EEXIST);

  {
    File f =
        File::Open(dir / "mail1/body.html", File::Mode::kWriteNewPrivate, File::Share::kExclusive);
    ASSERT_TRUE(f.IsOpen()) << "errno " << errno;
  }
  ASSERT_EQ(::stat((dir / "mail1/body.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(
      File::Open(dir / "link.eml", File::Mode::kWriteNewPrivate, File::Share::kExclusive).IsOpen());
  EXPECT_FALSE(IsRegularFile(dir / "elsewhere/target"));
}

TEST(CreateNewTest, FindsTheFolderIgnoringCaseAndTakesTheNameAsWritten) {
  scratch::TempDir dir;
  scratch::WriteFile(dir / "Store/FX1.PDF", "kept");
  {
    File f = File::CreateNew(dir / "STORE/FX2.PDF");
    ASSERT_TRUE(f.IsOpen()) << "errno " << errno;
  }
  EXPECT_EQ(scratch::ReadFile(dir / "Store/FX2.PDF"), "");
  errno = 0;
  EXPECT_FALSE(File::CreateNew(dir / "Store/FX1.PDF").IsOpen());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(scratch::ReadFile(dir / "Store/FX1.PDF"), "kept");
}

TEST(CopyFileTest, MissingSourceMakesNoDestination) {
  scratch::TempDir dir;
  EXPECT_FALSE(CopyFile(dir / "absent", dir / "to", false));
  EXPECT_FALSE(scratch::Exists(dir / "to"));
}

// Replacement system calls. Each behaves as the real call would on a disk in
// the state its name gives.
namespace fake {

// A disk with g_room bytes left: writes what fits, then refuses.
size_t g_room = 0;
ssize_t WriteNoSpace(int fd, const void* buf, size_t count) {
  if (count > 0 && g_room == 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t n = RealFileCalls().write(fd, buf, std::min(count, g_room));
  if (n > 0) g_room -= static_cast<size_t>(n);
  return n;
}
ssize_t WriteNothing(int, const void*, size_t) { return 0; }
ssize_t WriteOneByte(int fd, const void* buf, size_t count) {
  return RealFileCalls().write(fd, buf, count > 0 ? 1 : 0);
}
int g_interruptions = 0;
ssize_t WriteInterrupted(int fd, const void* buf, size_t count) {
  if (g_interruptions > 0) {
    --g_interruptions;
    errno = EINTR;
    return -1;
  }
  return RealFileCalls().write(fd, buf, count);
}
// As on a network file system, the data is only refused when it is closed.
int CloseFailing(int fd) {
  RealFileCalls().close(fd);
  errno = EIO;
  return -1;
}

}  // namespace fake

TEST(FileSeamTest, WriteThroughTheSeam) {
  const struct {
    const char* name;
    ssize_t (*write)(int, const void*, size_t);
    bool want_ok;
    int want_errno;  // when the write fails
    std::string want_content;
  } cases[] = {
      {"short writes are resumed", fake::WriteOneByte, true, 0, "0123456789"},
      {"interrupted writes are retried", fake::WriteInterrupted, true, 0, "0123456789"},
      {"disk fills part way", fake::WriteNoSpace, false, ENOSPC, "0123"},
      {"write that makes no progress", fake::WriteNothing, false, ENOSPC, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    File f = File::Open(dir / "out", Mode::kCreateEmpty, Share::kExclusive);
    ASSERT_TRUE(f.IsOpen());
    bool ok;
    {
      ScopedFileCalls restore;
      fake::g_interruptions = 3;
      fake::g_room = 4;
      FileCalls().write = c.write;
      errno = 0;
      ok = f.Write("0123456789");
    }
    EXPECT_EQ(ok, c.want_ok) << "got " << ok << ", want " << c.want_ok;
    if (!c.want_ok) {
      EXPECT_EQ(errno, c.want_errno) << "got " << errno << ", want " << c.want_errno;
    }
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(scratch::ReadFile(dir / "out"), c.want_content);
  }
  EXPECT_EQ(FileCalls().write, RealFileCalls().write) << "the guard did not restore the table";
}

TEST(FileSeamTest, FailedCopyRemovesItsPartialDestination) {
  const struct {
    const char* name;
    void (*fault)(FileCallTable*);
  } cases[] = {
      {"disk fills part way", [](FileCallTable* t) { t->write = fake::WriteNoSpace; }},
      {"close refuses the data", [](FileCallTable* t) { t->close = fake::CloseFailing; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    // Larger than one copy buffer, so data lands before the failure.
    const std::string big(200000, 'x');
    scratch::WriteFile(dir / "from", big);
    bool ok;
    {
      ScopedFileCalls restore;
      fake::g_room = 100000;
      c.fault(&FileCalls());
      ok = CopyFile(dir / "from", dir / "to", false);
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(scratch::Exists(dir / "to")) << "the partial destination was left behind";
    EXPECT_EQ(scratch::ReadFile(dir / "from"), big);
  }
}

}  // namespace
}  // namespace platform
