// Profile reads through real files, as the driver reads its settings.
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/scratch.h"

namespace platform {
namespace {

TEST(GetProfileStringTest, ReadsAsWindowsDoes) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: the file does not exist
    const char* section;
    const char* key;
    size_t buffer_size;
    std::string want;
  } cases[] = {
      {"section and key ignore case", "[ExchangeOnline]\nTraceLog=1\n", "EXCHANGEONLINE",
       "tracelog", 256, "1"},
      {"blanks around name and value", "[s]\n  key\t = \t two  words \t\n", "s", "key", 256,
       "two  words"},
      {"CR LF lines", "[s]\r\nkey=value\r\nnext=1\r\n", "s", "key", 256, "value"},
      {"last line without end", "[s]\nkey=value", "s", "key", 256, "value"},
      {"double quotes removed", "[s]\nkey=\"quoted value\"\n", "s", "key", 256, "quoted value"},
      {"single quotes removed", "[s]\nkey='quoted'\n", "s", "key", 256, "quoted"},
      {"only one pair of quotes removed", "[s]\nkey=\"\"twice\"\"\n", "s", "key", 256, "\"twice\""},
      {"blanks inside quotes kept", "[s]\nkey=\"  padded  \"\n", "s", "key", 256, "  padded  "},
      {"unmatched quote kept", "[s]\nkey=\"open\n", "s", "key", 256, "\"open"},
      {"mixed quotes kept", "[s]\nkey=\"mixed'\n", "s", "key", 256, "\"mixed'"},
      {"empty value is not the default", "[s]\nkey=\n", "s", "key", 256, ""},
      {"value holding '='", "[s]\nkey=a=b\n", "s", "key", 256, "a=b"},
      {"comment line skipped", "[s]\n;key=commented\nkey=live\n", "s", "key", 256, "live"},
      {"first key of a name wins", "[s]\nkey=first\nKEY=second\n", "s", "key", 256, "first"},
      {"first section of a name wins", "[s]\nkey=first\n[S]\nkey=second\n", "s", "key", 256,
       "first"},
      {"later section of the same name is not read", "[s]\nother=1\n[S]\nkey=second\n", "s", "key",
       256, "default"},
      {"key in another section", "[a]\nkey=1\n[b]\nother=2\n", "b", "key", 256, "default"},
      {"key before any section", "key=1\n[s]\n", "s", "key", 256, "default"},
      {"missing section", "[other]\nkey=1\n", "s", "key", 256, "default"},
      {"missing key", "[s]\nother=1\n", "s", "key", 256, "default"},
      {"missing file", std::nullopt, "s", "key", 256, "default"},
      {"value cut to buffer size - 1", "[s]\nkey=abcdef\n", "s", "key", 4, "abc"},
      {"value that fills the buffer", "[s]\nkey=abc\n", "s", "key", 4, "abc"},
      {"default cut to buffer size - 1", "[s]\n", "s", "key", 4, "def"},
      {"buffer size 1", "[s]\nkey=abc\n", "s", "key", 1, ""},
      {"buffer size 0", "[s]\nkey=abc\n", "s", "key", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    const std::string path = dir / "settings.ini";
    if (c.file) scratch::WriteFile(path, *c.file);
    const std::string got = GetProfileString(c.section, c.key, "default", c.buffer_size, path);
    EXPECT_EQ(got, c.want) << "got \"" << got << "\", want \"" << c.want << "\"";
  }
}

// The keys a section holds, by the rules the values are read by.
TEST(ProfileKeysTest, ListsTheKeysOfTheFirstSectionOfTheName) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"in file order, blanks trimmed", "[S]\r\n  Inbx \t= a\r\nOutbox=b\r\n", {"Inbx", "Outbox"}},
      {"vertical tab and form feed are blanks too", "[s]\n\vkey\f=1\n", {"key"}},
      {"comments and lines without = skipped", "[s]\n;x=1\nnothing\ny=2\n", {"y"}},
      {"a key written twice is listed twice", "[s]\nk=1\nK=2\n", {"k", "K"}},
      {"only the first section of the name", "[s]\na=1\n[t]\nb=2\n[S]\nc=3\n", {"a"}},
      {"no such section", "[t]\na=1\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProfileKeys(c.text, "s"), c.want);
  }
}

TEST(GetProfileIntTest, ReadsLeadingDecimalDigits) {
  const struct {
    const char* name;
    std::optional<std::string> value;  // none: the key is missing
    int want;
  } cases[] = {
      {"plain", "12", 12},      {"digits then text", "12abc", 12},
      {"no digits", "abc", 0},  {"empty value", "", 0},
      {"negative", "-45", -45}, {"plus sign", "+7", 7},
      {"quoted", "\"15\"", 15}, {"missing key gives the default", std::nullopt, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::TempDir dir;
    const std::string path = dir / "settings.ini";
    scratch::WriteFile(path, "[s]\n" + (c.value ? "key=" + *c.value + "\n" : std::string()));
    const int got = GetProfileInt("S", "KEY", 42, path);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(ProfileTest, ReadsTheFileAfreshAtEveryCall) {
  scratch::TempDir dir;
  const std::string path = dir / "settings.ini";
  scratch::WriteFile(path, "[s]\nkey=1\n");
  EXPECT_EQ(GetProfileInt("s", "key", -1, path), 1);
  EXPECT_EQ(GetProfileString("s", "key", "", 256, path), "1");

  scratch::WriteFile(path, "[s]\nkey=2\n");
  EXPECT_EQ(GetProfileInt("s", "key", -1, path), 2);
  EXPECT_EQ(GetProfileString("s", "key", "", 256, path), "2");

  std::remove(path.c_str());
  EXPECT_EQ(GetProfileInt("s", "key", -1, path), -1);
  EXPECT_EQ(GetProfileString("s", "key", "gone", 256, path), "gone");
}

TEST(ProfileTest, WindowsPathReachesTheFileOnDisk) {
  scratch::TempDir dir;
  scratch::ScopedCwd cwd(dir.path());
  scratch::WriteFile("data/driver.ini", "[ExchangeOnline]\nTraceLog=1\ncoversheet=Standard\n");
  EXPECT_EQ(GetProfileInt("ExchangeOnline", "TraceLog", 0, "Data\\DRIVER.INI"), 1);
  EXPECT_EQ(GetProfileString("ExchangeOnline", "coversheet", "", 256, ".\\DATA\\DRIVER.INI"),
            "Standard");
}

}  // namespace
}  // namespace platform
