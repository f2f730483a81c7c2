// The host message library: the record's lists, the correspondent and file
// item values, and the file helpers, on real files.
#include "host/msgobj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/scratch.h"

namespace {

// Builds a heap item that carries only a name, with empty path and text, size 0, FT_TEXT and flag
// 0. The tests hand the pointer to a CMessage and never delete it themselves.
CFileItem* Item(const std::string& name) {
  auto* item = new CFileItem;
  item->PutItem("", name, "", 0, FT_TEXT, 0);
  return item;
}

// A null item prints as "(null)", so a walk that runs past the list shows up in the failure output
// instead of crashing. Every field except the name is passed as nullptr, so this relies on GetItem
// skipping null out-parameters.
std::string NameOf(const CFileItem* item) {
  if (!item) return "(null)";
  std::string name;
  item->GetItem(nullptr, &name, nullptr, nullptr, nullptr, nullptr);
  return name;
}

// The names that FirstFile and FileCount successive NextFile calls give,
// as outbound delivery walks the list.
std::vector<std::string> Walk(CMessage& m) {
  std::vector<std::string> names;
  m.FirstFile();
  // NextFile is called exactly FileCount times. If the list is shorter than the count, the result
  // holds "(null)" entries; if it is longer, the extra items go unseen.
  for (int i = 0; i < m.FileCount; ++i) names.push_back(NameOf(m.NextFile()));
  return names;
}

// The body file is added last yet must be walked first, and attachments keep the order they were
// added in. Once the walk is past the end, NextFile keeps returning null rather than wrapping
// round.
TEST(CMessageTest, BodyGoesFirstAttachmentsInOrder) {
  CMessage m;
  m.AddFile(Item("A"));
  m.AddFile(Item("B"));
  m.AddBodyFile(Item("body"));
  EXPECT_EQ(m.FileCount, 3);
  EXPECT_EQ(Walk(m), (std::vector<std::string>{"body", "A", "B"}));
  EXPECT_EQ(m.NextFile(), nullptr) << "past the end";
  EXPECT_EQ(m.NextFile(), nullptr) << "and stays there";

  // A record with no body walks its attachments alone, with no empty slot where the body would be.
  CMessage without_body;
  without_body.AddFile(Item("A"));
  without_body.AddFile(Item("B"));
  EXPECT_EQ(without_body.FileCount, 2);
  EXPECT_EQ(Walk(without_body), (std::vector<std::string>{"A", "B"}));
}

// A second FirstFile in a row does not skip an item, and FirstFile in the middle of a walk starts
// again at the first attachment.
TEST(CMessageTest, FirstFileRewinds) {
  CMessage m;
  m.AddFile(Item("A"));
  m.AddFile(Item("B"));
  m.FirstFile();
  m.FirstFile();
  EXPECT_EQ(NameOf(m.NextFile()), "A");
  EXPECT_EQ(NameOf(m.NextFile()), "B");
  m.FirstFile();
  EXPECT_EQ(NameOf(m.NextFile()), "A");
}

// A new record's cursor starts past the end, so NextFile gives null even before FirstFile is
// called.
TEST(CMessageTest, EmptyRecord) {
  CMessage m;
  EXPECT_EQ(m.FileCount, 0);
  EXPECT_EQ(m.RecipientCount, 0);
  EXPECT_EQ(m.NextFile(), nullptr) << "a fresh cursor is past the end";
  m.FirstFile();
  EXPECT_EQ(m.NextFile(), nullptr);
}

// Each recipient is heap-allocated and handed to AddRecipient, and iterating Recipients gives them
// back in the order they were added.
TEST(CMessageTest, RecipientsKeepOrderAndCount) {
  CMessage m;
  for (const char* name : {"first", "second", "third"}) {
    auto* r = new CCorrespondent;
    r->Name = name;
    m.AddRecipient(r);
  }
  EXPECT_EQ(m.RecipientCount, 3);
  std::vector<std::string> names;
  for (const auto& r : m.Recipients) names.push_back(r->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
}

// HasPut is false until PutCorrespondent runs. The call also sets Name from its first argument and
// MailDomain from its fifth, while Organisation, set beforehand, stays as it was.
TEST(CCorrespondentTest, PutCorrespondentKeepsAllFourteenValues) {
  CCorrespondent c;
  EXPECT_FALSE(c.HasPut);
  c.Organisation = "kept";
  c.PutCorrespondent("text1", MVIA_MAIL_SENDER, "text3", "text4", "example.com", "text6", "text7",
                     "text8", "text9", COPY_BCC, "text11", "text12", "text13", ADDRESS_MAIL);
  EXPECT_TRUE(c.HasPut);
  EXPECT_EQ(c.Name, "text1");
  EXPECT_EQ(c.MailDomain, "example.com");
  EXPECT_EQ(c.Organisation, "kept") << "members that PutCorrespondent does not set";

  // The eleven text arguments are compared in pairs. The other three arguments (Via, Copy and
  // AddressType) are enumerations and are checked on their own, which makes fourteen.
  const CorrespondentFields& p = c.Put;
  const std::pair<std::string, std::string> texts[] = {
      {p.Text1, "text1"},   {p.Text3, "text3"},   {p.Text4, "text4"},   {p.Text5, "example.com"},
      {p.Text6, "text6"},   {p.Text7, "text7"},   {p.Text8, "text8"},   {p.Text9, "text9"},
      {p.Text11, "text11"}, {p.Text12, "text12"}, {p.Text13, "text13"},
  };
  // Each message prints both strings, because a failure inside the loop does not otherwise say
  // which field it came from.
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want) << "got " << got << ", want " << want;
  EXPECT_EQ(p.Via, MVIA_MAIL_SENDER);
  EXPECT_EQ(p.Copy, COPY_BCC);
  EXPECT_EQ(p.AddressType, ADDRESS_MAIL);
}

// The values x, -1 and FT_PCL are set beforehand so that each out-parameter is shown to be written
// by GetItem. A fresh item gives empty strings, size 0, FT_NONE and flag 0.
TEST(CFileItemTest, GetItemGivesBackWhatPutItemTook) {
  CFileItem fresh;
  std::string path = "x", name = "x", text = "x";
  int32_t size = -1;
  FILETYPE type = FT_PCL;
  int flag = -1;
  fresh.GetItem(&path, &name, &text, &size, &type, &flag);
  EXPECT_EQ(path + name + text, "");
  EXPECT_EQ(size, 0);
  EXPECT_EQ(type, FT_NONE);
  EXPECT_EQ(flag, 0);

  // Every value that PutItem takes comes back unchanged from GetItem.
  CFileItem item;
  item.PutItem("/store/FX1.txt", "body.htm", "third", 123456, FT_HTML, 7);
  item.GetItem(&path, &name, &text, &size, &type, &flag);
  EXPECT_EQ(path, "/store/FX1.txt");
  EXPECT_EQ(name, "body.htm");
  EXPECT_EQ(text, "third");
  EXPECT_EQ(size, 123456);
  EXPECT_EQ(type, FT_HTML);
  EXPECT_EQ(flag, 7);
}

// MakeFileName is for derived drivers only.
class StoreDriver : public CMovDriver {
 public:
  // The base is built with two null arguments; only MakeFileName and the static store directory
  // are used.
  StoreDriver() : CMovDriver(nullptr, nullptr) {}
  // The buffer is filled with 'z' first, so a path with no terminator comes back as 256 'z's and
  // fails the checks. The text up to the first null is returned, so a failure that writes a null
  // at the start gives "".
  std::string Make(const char* extension) {
    char buffer[256];
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    MakeFileName(buffer, extension);
    return std::string(buffer, std::find(std::begin(buffer), std::end(buffer), '\0'));
  }
};

// Each test points the static store directory at a fresh temporary directory, and TearDown
// restores it. saved_ is initialised when the fixture is constructed, before SetUp runs, so it
// holds the directory that was set before the override.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { CMovDriver::SetStoreDirectory(dir_.path()); }
  void TearDown() override { CMovDriver::SetStoreDirectory(saved_); }

  scratch::TempDir dir_;
  std::string saved_ = CMovDriver::StoreDirectory();
  StoreDriver driver_;
};

// Each extension is asked for twice, which gives six names in all. Every path must start with the
// store directory and "/", and the text from the first dot of the name must match the extension
// exactly, case included. An empty extension gives a name with no dot.
TEST_F(StoreTest, MakeFileNameGivesNamesNoFileHas) {
  const struct {
    const char* extension;
    const char* want_suffix;
  } cases[] = {{"txt", ".txt"}, {"PDF", ".PDF"}, {"", ""}};
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    for (int i = 0; i < 2; ++i) {
      const std::string path = driver_.Make(c.extension);
      ASSERT_FALSE(path.empty());
      EXPECT_EQ(path.substr(0, dir_.path().size() + 1), dir_.path() + "/") << "got " << path;
      const std::string name(platform::FileNameOf(path));
      // The suffix is taken from the first dot, so a dot inside the generated part of the name
      // would also fail the check.
      const size_t dot = name.find('.');
      const std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
      EXPECT_EQ(suffix, c.want_suffix) << "got " << path;
      // The driver makes the file; a name given before is not given again
      // even while nothing has it yet.
      EXPECT_FALSE(scratch::Exists(path)) << path;
      made.push_back(path);
    }
  }
  // After sorting, unique returns end only when no two names are equal.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end()) << "a name was given twice";
}

TEST_F(StoreTest, MakeFileNamePassesOverNamesFilesHave) {
  // Left by an earlier process with the same pid, say.
  const std::string first(platform::FileNameOf(driver_.Make("pdf")));
  ASSERT_EQ(first.size(), 17u) << first;  // FX, 5 digits of pid, 6 of counter, .pdf
  // Characters 7 to 12 of the name are the counter, parsed as hexadecimal. For example, counter
  // 00001A leads to files for 1B, 1C and 1D being written, and the next name must then use 1E.
  const unsigned counter = std::stoul(first.substr(7, 6), nullptr, 16);
  char taken[32];
  for (unsigned i = 1; i <= 3; ++i) {
    // %06X writes the counter as six upper-case hex digits with leading zeros, the form that
    // MakeFileName's names take, so each file collides with a name the driver would try.
    std::snprintf(taken, sizeof taken, "%s%06X.pdf", first.substr(0, 7).c_str(), counter + i);
    scratch::WriteFile(dir_ / taken, "kept");
  }
  std::snprintf(taken, sizeof taken, "%s%06X.pdf", first.substr(0, 7).c_str(), counter + 4);
  // The next name skips the three existing files and lands on counter plus four, so MakeFileName
  // passes over names that files already have and keeps counting.
  EXPECT_EQ(platform::FileNameOf(driver_.Make("pdf")), taken);
}

TEST_F(StoreTest, MakeFileNameFailureLeavesAnEmptyBuffer) {
  // A store directory that does not exist gives an empty result.
  CMovDriver::SetStoreDirectory(dir_ / "missing");
  EXPECT_EQ(driver_.Make("txt"), "");

  // A store path that leaves no room in the 256-byte buffer.
  const std::string deep = dir_ / std::string(200, 'd') + "/" + std::string(60, 'e');
  scratch::WriteFile(deep + "/placeholder", "");
  CMovDriver::SetStoreDirectory(deep);
  EXPECT_EQ(driver_.Make("txt"), "");
  std::vector<std::string> names;
  // The listing shows that nothing besides the placeholder was created in the deep directory.
  ASSERT_TRUE(platform::ListDirectory(deep, &names));
  EXPECT_EQ(names, std::vector<std::string>{"placeholder"}) << "a file was made anyway";
}

// GetSizeFile returns 0 for both an empty file and a missing one, so callers cannot tell the two
// apart by the result.
TEST(GetSizeFileTest, SizeOrZero) {
  scratch::TempDir dir;
  scratch::WriteFile(dir / "five", "12345");
  scratch::WriteFile(dir / "empty", "");
  EXPECT_EQ(GetSizeFile(dir / "five"), 5);
  EXPECT_EQ(GetSizeFile(dir / "empty"), 0);
  EXPECT_EQ(GetSizeFile(dir / "missing"), 0);
}

// The extension comes from the last dot of the final name component, with both '\\' and '/'
// treated as separators. A trailing dot gives "", ".profile" gives "profile", and case is kept.
// Starting from "stale" shows that an empty result is really written.
TEST(GetExtensionTest, TextAfterTheLastDotOfTheName) {
  const struct {
    const char* file_name;
    const char* want;
  } cases[] = {
      {"report.pdf", "pdf"}, {"Archive.Tar.GZ", "GZ"}, {"C:\\mail\\in\\scan.TIF", "TIF"},
      {"noext", ""},         {"dir.d\\noext", ""},     {"dir.d/noext", ""},
      {"trailing.", ""},     {".profile", "profile"},  {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const std::string name = c.file_name;
    std::string extension = "stale";
    const std::string returned = GetExtension(&name, &extension);
    EXPECT_EQ(extension, c.want) << "got " << extension << ", want " << c.want;
    EXPECT_EQ(returned, c.want);
  }
}

// Only regular files whose whole extension is .ERR, in any case, are renamed, and they get the new
// extension as written. So keep.ERRX and the directory folder.ERR stay as they are. taken.ERR and
// taken2.ERR stay too, because a .SIN name already exists for each, and that check also ignores
// case.
TEST(ChangeExtensionTest, RenamesErroredMessagesWithoutOverwriting) {
  scratch::TempDir dir;
  const std::string faxin = dir / "faxin";
  for (const char* name :
       {"a.ERR", "b.err", "c.Err", "keep.txt", "keep.ERRX", "taken.ERR", "taken2.ERR", "noext"}) {
    scratch::WriteFile(faxin + "/" + name, name);
  }
  scratch::WriteFile(faxin + "/taken.SIN", "earlier");
  scratch::WriteFile(faxin + "/taken2.sin", "earlier, other case");
  std::filesystem::create_directory(faxin + "/folder.ERR");

  // The directory as a settings file would name it.
  EXPECT_EQ(ChangeExtension(dir.path() + "\\FaxIn", ".ERR", ".SIN"), 3);

  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListDirectory(faxin, &names));
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {
      "a.SIN", "b.SIN",     "c.SIN",     "folder.ERR", "keep.ERRX",  "keep.txt",
      "noext", "taken.ERR", "taken.SIN", "taken2.ERR", "taken2.sin",
  };
  EXPECT_EQ(names, want);
  EXPECT_EQ(scratch::ReadFile(faxin + "/a.SIN"), "a.ERR") << "renamed, not recreated";
  EXPECT_EQ(scratch::ReadFile(faxin + "/taken.SIN"), "earlier");
  EXPECT_EQ(scratch::ReadFile(faxin + "/taken2.sin"), "earlier, other case");

  // On a second run the two blocked files are still .ERR but are passed over again, so the count
  // is 0.
  EXPECT_EQ(ChangeExtension(faxin, ".ERR", ".SIN"), 0) << "nothing left to rename";
}

// -1 is returned both for a directory that does not exist and for a path that names a regular
// file, which keeps it apart from 0 renamed.
TEST(ChangeExtensionTest, MissingDirectory) {
  scratch::TempDir dir;
  EXPECT_EQ(ChangeExtension(dir / "absent", ".ERR", ".SIN"), -1);
  scratch::WriteFile(dir / "file", "");
  EXPECT_EQ(ChangeExtension(dir / "file", ".ERR", ".SIN"), -1);
}

// ReadaLine stores at most size-1 characters plus a null and returns how many it stored, or -1 at
// end of file. It drops LF or CR LF but keeps a lone CR. A longer line comes back over several
// calls: "abcdefg" with size 4 gives "abc", "def" and then "g". With a 2048-byte buffer, 3000
// characters split into 2047 and 953.
TEST(ReadaLineTest, ReadsOneLineAtATime) {
  struct Line {
    int result;
    std::string text;
  };
  const struct {
    const char* name;
    std::string content;
    int size;
    std::vector<Line> want;  // then -1
  } cases[] = {
      {"LF", "one\ntwo\n", 16, {{3, "one"}, {3, "two"}}},
      {"CR LF", "one\r\ntwo\r\n", 16, {{3, "one"}, {3, "two"}}},
      {"last line without an end", "one\ntwo", 16, {{3, "one"}, {3, "two"}}},
      {"empty lines", "\n\r\nx\n", 16, {{0, ""}, {0, ""}, {1, "x"}}},
      {"empty file", "", 16, {}},
      {"CR inside a line is kept", "a\rb\n", 16, {{3, "a\rb"}}},
      {"longer line is cut and continued",
       "abcdefg\nx\n",
       4,
       {{3, "abc"}, {3, "def"}, {1, "g"}, {1, "x"}}},
      {"line that fills the buffer, LF", "abc\nx\n", 4, {{3, "abc"}, {1, "x"}}},
      {"line that fills the buffer, CR LF", "abc\r\nx\n", 4, {{3, "abc"}, {1, "x"}}},
      {"CR LF across the buffer's end", "ab\r\nx\n", 4, {{2, "ab"}, {1, "x"}}},
      {"long line, driver's buffer",
       std::string(3000, 'L') + "\nx\n",
       2048,
       {{2047, std::string(2047, 'L')}, {953, std::string(953, 'L')}, {1, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    scratch::WriteFile(dir / "in.txt", c.content);
    platform::File f = platform::File::Open(dir / "in.txt", platform::File::Mode::kRead,
                                            platform::File::Share::kShared);
    ASSERT_TRUE(f.IsOpen());
    std::vector<Line> want = c.want;
    // Every case ends with -1, so an empty file must give -1 on the very first call.
    want.push_back({-1, ""});
    for (size_t i = 0; i < want.size(); ++i) {
      // One byte past the buffer, to catch a write beyond its size.
      std::vector<char> buffer(c.size + 1, '#');
      const int got = ReadaLine(f, buffer.data(), c.size);
      // got is clamped at 0 so that the -1 end result does not build a string of negative length.
      const std::string text(buffer.data(), std::max(got, 0));
      EXPECT_EQ(got, want[i].result)
          << "line " << i + 1 << ": got " << got << " \"" << text << "\", want " << want[i].result
          << " \"" << want[i].text << "\"";
      if (got >= 0) {
        EXPECT_EQ(text, want[i].text) << "line " << i + 1;
        // The stored text must be followed by a null at index got.
        EXPECT_EQ(buffer[got], '\0') << "line " << i + 1;
      }
      EXPECT_EQ(buffer[c.size], '#') << "line " << i + 1 << " wrote past the buffer";
      // The case stops at the first wrong result, so one missed line does not throw every later
      // comparison off.
      if (got != want[i].result) break;
    }
  }
}

// After a CR LF line the file is left just past the LF, so a plain read carries on from the next
// line. Here 6 is the length of "<html>".
TEST(ReadaLineTest, LeavesTheFileAfterTheLine) {
  scratch::TempDir dir;
  scratch::WriteFile(dir / "in.html", "<html>\r\n<body>rest</body>\n");
  platform::File f = platform::File::Open(dir / "in.html", platform::File::Mode::kRead,
                                          platform::File::Share::kShared);
  char buffer[2048];
  ASSERT_EQ(ReadaLine(f, buffer, sizeof buffer), 6);
  std::string rest;
  ASSERT_TRUE(f.ReadToEnd(&rest));
  EXPECT_EQ(rest, "<body>rest</body>\n");
}

}  // namespace
