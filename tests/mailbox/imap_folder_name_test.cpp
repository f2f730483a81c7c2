// IMAP folder names: UTF-8 to modified UTF-7 and back, names that decode,
// names that must not, every code point through a round trip, and the
// names the settings may hold.
#include "components/mailbox/net/imap_folder_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mailbox {
namespace {

std::string Utf8Of(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}

// Pairs that hold both ways: encode(utf8) == mutf7 and decode(mutf7) == utf8.
TEST(ImapFolderNameTest, GoodNamesBothWays) {
  const struct {
    std::string utf8;
    std::string mutf7;
  } rows[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Fax & Fehler", "Fax &- Fehler"},
      {"&", "&-"},
      {"&&", "&-&-"},
      {"Échecs", "&AMk-checs"},
      {"Fehlgeschlagen/Überprüfung", "Fehlgeschlagen/&ANw-berpr&APw-fung"},
      {"Fehlgeschlagen.Überprüfung", "Fehlgeschlagen.&ANw-berpr&APw-fung"},
      // RFC 3501's own example.
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"É-", "&AMk--"},
      {"É&", "&AMk-&-"},
      {"&É", "&-&AMk-"},
      // One, two and three UTF-16 units: the bits left over differ.
      {"é", "&AOk-"},
      {"éé", "&AOkA6Q-"},
      {"ééé", "&AOkA6QDp-"},
      // Outside the Basic Multilingual Plane: a surrogate pair.
      {"Fax 📠", "Fax &2D3c4A-"},
      // Characters that are not printable ASCII are encoded, controls too.
      {"a\tb", "a&AAk-b"},
      {std::string("\0", 1), "&AAA-"},
      {"\x7f", "&AH8-"},
      {"~", "~"},
      {" ", " "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mutf7);
    std::string got;
    ASSERT_TRUE(EncodeFolderName(row.utf8, &got));
    EXPECT_EQ(got, row.mutf7);
    ASSERT_TRUE(DecodeFolderName(row.mutf7, &got));
    EXPECT_EQ(got, row.utf8);
  }
}

TEST(ImapFolderNameTest, TextThatIsNoUtf8IsNotEncoded) {
  const char* const rows[] = {
      "\xC3",              // cut short
      "caf\xE9",           // Windows-1252
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/' in three bytes
      "\xED\xA0\xBD",      // a surrogate written as UTF-8
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\x80",  // a continuation byte alone
  };
  for (const char* row : rows) {
    SCOPED_TRACE(testing::PrintToString(row));
    std::string got;
    EXPECT_FALSE(EncodeFolderName(row, &got)) << got;
  }
}

// Each row breaks one thing.
TEST(ImapFolderNameTest, NamesEncodeWouldNotWriteDoNotDecode) {
  const struct {
    const char* why;
    const char* mutf7;
  } rows[] = {
      {"no '-' ends the run", "&AMk"},
      {"a '&' alone at the end", "&"},
      {"a letter that is no base64", "&AMk.-"},
      {"'/' instead of ','", "&U/BTFw-"},
      {"a printable ASCII character encoded", "&AEE-"},
      {"'&' encoded instead of \"&-\"", "&ACY-"},
      {"two runs back to back", "&AMk-&AOk-"},
      {"bits left over that are not zero", "&AMl-"},
      {"a letter more than the bits need", "&AMkA-"},
      {"too few letters for a unit", "&AM-"},
      {"a high surrogate alone", "&2D0-"},
      {"a low surrogate alone", "&3CA-"},
      {"a high surrogate followed by no low one", "&2D0A6Q-"},
      {"an 8-bit byte", "caf\xC3\xA9"},
      {"a control character as is", "a\tb"},
      {"DEL as is", "a\x7f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::string got;
    EXPECT_FALSE(DecodeFolderName(row.mutf7, &got)) << got;
  }
}

// Every code point alone, and between neighbours that stand for
// themselves and that do not, comes back as it went.
TEST(ImapFolderNameTest, EveryCodePointRoundTrips) {
  for (uint32_t c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const std::string one = Utf8Of(c);
    for (const std::string& text : {one, "a" + one + "&", "é" + one + "é" + one}) {
      std::string wire, back;
      ASSERT_TRUE(EncodeFolderName(text, &wire)) << c;
      ASSERT_TRUE(DecodeFolderName(wire, &back)) << c << " " << wire;
      ASSERT_EQ(back, text) << c;
      for (char w : wire) ASSERT_TRUE(w >= 0x20 && w <= 0x7e) << c << " " << wire;
    }
  }
}

TEST(ImapFolderNameTest, SettingsNamesWithoutControlCharacters) {
  const struct {
    std::string name;
    const char* why;  // "" when usable
  } rows[] = {
      {"Échecs", ""},
      {"Fax & Fehler", ""},
      {"Fehlgeschlagen/Überprüfung", ""},
      {"", "is empty"},
      {"Bad\tmail", "holds a control character (U+0009)"},
      {"Badmail\r", "holds a control character (U+000D)"},
      {std::string("Bad\0mail", 8), "holds a control character (U+0000)"},
      {"Bad\x7fmail", "holds a control character (U+007F)"},
      {"Bad\xC2\x85mail", "holds a control character (U+0085)"},
      {"\xE9"
       "checs",
       "is not UTF-8 text (write the name in UTF-8)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.name));
    std::string why;
    EXPECT_EQ(UsableFolderName(row.name, &why), row.why[0] == '\0');
    EXPECT_EQ(why, row.why);
  }
}

}  // namespace
}  // namespace mailbox
