// The shared text helpers: trims over a caller's set, the ASCII-only
// case-insensitive compare, the saturating integer read, comma lists.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(TextTest, Trims) {
  const struct {
    std::string text, set, trim, start, end;
  } kCases[] = {
      {"  a b \n", std::string(platform::kWhiteSpace), "a b", "a b \n", "  a b"},
      {" \t\r\n\v\f", std::string(platform::kWhiteSpace), "", "", ""},
      {"", std::string(platform::kWhiteSpace), "", "", ""},
      {". a .", ". ", "a", "a .", ". a"},
      {"\na\n", " \t", "\na\n", "\na\n", "\na\n"},  // a set without the line feed
      {"a,b,,", ",", "a,b", "a,b,,", "a,b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("text \"" + c.text + "\", set \"" + c.set + "\"");
    EXPECT_EQ(platform::Trim(c.text, c.set), c.trim);
    EXPECT_EQ(platform::TrimStart(c.text, c.set), c.start);
    EXPECT_EQ(platform::TrimEnd(c.text, c.set), c.end);
  }
}

TEST(TextTest, EqualsIgnoringCase) {
  EXPECT_TRUE(platform::EqualsIgnoringCase("Off Peak", "off peak"));
  EXPECT_TRUE(platform::EqualsIgnoringCase("", ""));
  EXPECT_FALSE(platform::EqualsIgnoringCase("default", "defaults"));
  EXPECT_FALSE(platform::EqualsIgnoringCase("a", "b"));
  // Only A-Z fold: bytes above 0x7F and neighbours of the letters stay apart.
  EXPECT_FALSE(platform::EqualsIgnoringCase("\xC9", "\xE9"));
  EXPECT_FALSE(platform::EqualsIgnoringCase("@", "`"));
  EXPECT_FALSE(platform::EqualsIgnoringCase("[", "{"));
}

TEST(TextTest, ReadInt) {
  const struct {
    std::string text;
    int want;
  } kCases[] = {
      {"42", 42},
      {"  -7x", -7},
      {"+05", 5},
      {"\t\n\v\f\r 9", 9},
      {"12 34", 12},
      {"007", 7},
      {"x5", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"", 0},
      {"-", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const int got = platform::ReadInt(c.text);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(TextTest, ReadIntOverUtf16) {
  EXPECT_EQ(platform::ReadInt(u" 14x"), 14);
  EXPECT_EQ(platform::ReadInt(u"-99999999999"), INT_MIN);
  EXPECT_EQ(platform::ReadInt(u"\u0661"), 0);  // only ASCII digits count
}

TEST(TextTest, CommaLists) {
  const struct {
    std::string list;
    std::vector<std::string> pieces;
  } kCases[] = {
      {"", {""}}, {"a", {"a"}}, {"a, b", {"a", " b"}}, {",a,", {"", "a", ""}}, {",,", {"", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("list \"" + c.list + "\"");
    const std::vector<std::string_view> got = platform::SplitCommas(c.list);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces);
    EXPECT_EQ(platform::JoinCommas(c.pieces), c.list);  // the inverse
  }
  EXPECT_EQ(platform::JoinCommas({}), "");
}

}  // namespace
