// Files of a received mail taken into the message store: how they are typed
// and ordered, which sources are deleted, and which are left alone because
// they were refused or could not be stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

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

class IntakeTest : public DriverTest {
 protected:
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

TEST_F(IntakeTest, AttachmentsAreTypedByExtensionAndCopiedByteForByte) {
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
  std::string list;
  for (size_t i = 0; i < rows.size(); ++i) {
    WriteFile("in/" + rows[i].file, std::string("content of ") + rows[i].file + '\0' + "end");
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
  }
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

TEST_F(IntakeTest, PathsThatAreNotPlainFilesAreRefusedAndKept) {
  const std::string refused = "file refused:";
  struct Row {
    const char* label;
    std::string attachment;  // element 4
    std::string body;        // element 6
    std::string kept;        // a source that must survive
    std::string want_trace;  // a line, or the start of one
  };
  const std::vector<Row> rows = {
      {"relative attachment", "in/a.pdf", "", "in/a.pdf", refused},
      {"attachment through ..", Path("in/../in/a.pdf"), "", "in/a.pdf", refused},
      {"attachment symlink", Path("in/link.pdf"), "", "in/link.pdf", refused},
      {"attachment directory", Path("in/dir.pdf"), "", "in/dir.pdf/inside", refused},
      {"attachment fifo", Path("in/pipe.pdf"), "", "in/pipe.pdf", kZeroLength},
      {"missing attachment", Path("in/missing.pdf"), "", "in/a.pdf", kZeroLength},
      // Taking a file in deletes it: the driver's own files are not the mail's.
      {"the driver's settings", Path("Data/DRIVER.INI"), "", "Data/DRIVER.INI", refused},
      {"the error log as body", "", Path("Data/error.log"), "Data/error.log", refused},
      {"relative body", "", "in/body.html", "in/body.html", refused},
      {"body symlink", "", Path("in/link.html"), "in/link.html", refused},
      {"body through ..", "", Path("in/../in/body.html"), "in/body.html", refused},
  };
  WriteFile("in/a.pdf", "%PDF");
  WriteFile("in/body.html", "<p>text</p>");
  ASSERT_EQ(::symlink(Path("in/a.pdf").c_str(), Path("in/link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink(Path("in/body.html").c_str(), Path("in/link.html").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("in/dir.pdf").c_str(), 0755), 0);
  WriteFile("in/dir.pdf/inside", "x");
  ASSERT_EQ(::mkfifo(Path("in/pipe.pdf").c_str(), 0644), 0);
  WriteFile("Data/error.log", "earlier line\r\n");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    record_.Files.clear();
    record_.FileCount = 0;
    ::remove(Path("Data/$28eo32.log").c_str());
    ASSERT_EQ(PollMail(MailArray(
                  {{Inbound::kAttachmentPaths, row.attachment}, {Inbound::kBodyPath, row.body}})),
              1);
    EXPECT_EQ(ItemNames(), std::vector<std::string>()) << "got" << Join(ItemNames());
    EXPECT_EQ(record_.FileCount, 0);
    EXPECT_TRUE(Exists(row.kept));
    EXPECT_TRUE(Exists("in/a.pdf"));
    EXPECT_TRUE(Exists("in/body.html"));
    const auto lines = TraceLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(row.want_trace, 0) == 0; }))
        << "want a line starting \"" << row.want_trace << "\" in" << Join(lines);
    EXPECT_EQ(StoreFiles(), std::vector<std::string>()) << "got" << Join(StoreFiles());
  }
}

TEST_F(IntakeTest, FilesThatCannotBeStoredAreKept) {
  struct Row {
    const char* label;
    void (*inject)(platform::FileCallTable&);
  };
  const std::vector<Row> rows = {
      {"disk full in the store", [](platform::FileCallTable& t) { t.write = WriteFailsInStore; }},
      {"store refuses writing",
       [](platform::FileCallTable& t) { t.open = OpenForWritingFailsInStore; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadDriver();
    record_.Files.clear();
    record_.FileCount = 0;
    ::remove(Path("Data/$28eo32.log").c_str());
    WriteFile("in/a.pdf", "%PDF-1.4 attachment");
    WriteFile("in/body.html", "<p>body</p>");
    {
      platform::ScopedFileCalls restore;
      row.inject(platform::FileCalls());
      ASSERT_EQ(PollMail(MailArray({{Inbound::kAttachmentPaths, Path("in/a.pdf")},
                                    {Inbound::kBodyPath, Path("in/body.html")}})),
                1);
    }
    EXPECT_EQ(ItemNames(), std::vector<std::string>()) << "got" << Join(ItemNames());
    EXPECT_EQ(record_.FileCount, 0);
    EXPECT_EQ(ReadFile("in/a.pdf"), "%PDF-1.4 attachment");
    EXPECT_EQ(ReadFile("in/body.html"), "<p>body</p>");
    const auto lines = TraceLines();
    EXPECT_TRUE(Has(lines, "copy to the message store failed; source kept")) << Join(lines);
    EXPECT_TRUE(Has(lines, kNoBody));
    EXPECT_TRUE(Has(lines, "body conversion failed; source kept"));
    EXPECT_EQ(StoreFiles(), std::vector<std::string>()) << "got" << Join(StoreFiles());
  }
}

}  // namespace
