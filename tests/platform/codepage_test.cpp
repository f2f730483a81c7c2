// Windows-1252 to and from UTF-16 and UTF-8.
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace platform {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

std::string Hex(std::u16string_view s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Every byte but the null, which ends the text.
std::string AllBytes() {
  std::string s;
  for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(CodePageTest, EveryByteRoundTrips) {
  const std::string all = AllBytes();

  const std::u16string wide = AnsiToWide(all);
  ASSERT_EQ(wide.size(), all.size());
  EXPECT_EQ(std::set<char16_t>(wide.begin(), wide.end()).size(), all.size())
      << "two bytes share a character";
  const std::string back = WideToAnsi(wide);
  EXPECT_EQ(back, all) << "got " << Hex(back);

  const std::string utf8 = AnsiToUtf8(all);
  const std::string back8 = Utf8ToAnsi(utf8);
  EXPECT_EQ(back8, all) << "got " << Hex(back8);
  // The two routes agree on each character.
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(WideToUtf8(wide), utf8);
}

TEST(CodePageTest, ByteToCharacter) {
  const struct {
    unsigned char byte;
    char16_t unit;
    const char* utf8;
  } cases[] = {
      {0x41, u'A', "A"},
      {0x7F, 0x007F, "\x7F"},
      {0x80, 0x20AC, "\xE2\x82\xAC"},  // euro sign
      {0x81, 0x0081, "\xC2\x81"},      // no character: the C1 control
      {0x8A, 0x0160, "\xC5\xA0"},
      {0x9D, 0x009D, "\xC2\x9D"},
      {0x9F, 0x0178, "\xC5\xB8"},
      {0xA0, 0x00A0, "\xC2\xA0"},
      {0xE9, 0x00E9, "\xC3\xA9"},
      {0xFF, 0x00FF, "\xC3\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(std::string(1, static_cast<char>(c.byte))));
    const std::string ansi(1, static_cast<char>(c.byte));
    const std::u16string wide = AnsiToWide(ansi);
    EXPECT_EQ(wide, std::u16string(1, c.unit))
        << "got " << Hex(wide) << ", want " << Hex(std::u16string(1, c.unit));
    EXPECT_EQ(AnsiToUtf8(ansi), c.utf8) << "got " << Hex(AnsiToUtf8(ansi));
    EXPECT_EQ(WideToAnsi(std::u16string(1, c.unit)), ansi);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), ansi);
  }
}

TEST(CodePageTest, CharactersTheCodePageLacksBecomeQuestionMarks) {
  const struct {
    const char* name;
    std::u16string wide;
    std::string want;
  } cases[] = {
      {"CJK character", u"a\u4E2Db", "a?b"},
      {"Latin letter outside the code page", u"a\u0100b", "a?b"},
      {"replacement character", u"a\uFFFDb", "a?b"},
      {"emoji as a surrogate pair", u"a\U0001F600b", "a?b"},
      {"lone high surrogate", std::u16string{u'a', 0xD83D, u'b'}, "a?b"},
      {"lone low surrogate", std::u16string{u'a', 0xDE00, u'b'}, "a?b"},
      {"high surrogate at the end", std::u16string{u'a', 0xD83D}, "a?"},
      {"reversed surrogate pair", std::u16string{u'a', 0xDE00, 0xD83D, u'b'}, "a??b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = WideToAnsi(c.wide);
    EXPECT_EQ(got, c.want) << "got " << Hex(got) << ", want " << Hex(c.want);
    const std::string got8 = Utf8ToAnsi(WideToUtf8(c.wide));
    EXPECT_EQ(got8, c.want) << "through UTF-8: got " << Hex(got8) << ", want " << Hex(c.want);
  }
}

TEST(CodePageTest, MalformedUtf8GivesOneQuestionMarkPerBadByte) {
  const struct {
    const char* name;
    std::string utf8;
    std::string want;
  } cases[] = {
      {"lead byte at the end", "a\xC3", "a?"},
      {"lead byte without continuation", "\xC3(", "?("},
      {"stray continuation byte", "\x80z", "?z"},
      {"cut three-byte sequence", "\xE2\x82", "??"},
      {"overlong encoding", "\xC0\xAF", "??"},
      {"encoded surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"invalid lead byte", "\xFF", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Utf8ToAnsi(c.utf8);
    EXPECT_EQ(got, c.want) << "got " << Hex(got) << ", want " << Hex(c.want);
  }
}

TEST(CodePageTest, ConversionsToAndFromAnsiStopAtTheFirstNull) {
  using namespace std::string_literals;
  EXPECT_EQ(AnsiToWide("ab\0cd"s), u"ab");
  EXPECT_EQ(AnsiToUtf8("ab\0cd"s), "ab");
  EXPECT_EQ(WideToAnsi(u"ab\0cd"s), "ab");
  EXPECT_EQ(Utf8ToAnsi("ab\0cd"s), "ab");
  EXPECT_EQ(WideToAnsi(u"\0cd"s), "");
  // Between UTF-16 and UTF-8 a null is kept, so a BSTR may carry one.
  EXPECT_EQ(Utf8ToWide("ab\0cd"s), u"ab\0cd"s);
  EXPECT_EQ(WideToUtf8(u"ab\0cd"s), "ab\0cd"s);
}

}  // namespace
}  // namespace platform
