// Small text helpers shared by the driver, the components and the host
// program. Where a character set is fixed by the system's rules (a profile
// line trims only blanks and tabs, a mail body all white space), the caller
// passes it; nothing here looks at the locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Blank, tab, LF, vertical tab, form feed, CR: what isspace accepts in the
// C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without the characters of `set` at its ends.
//   Trim("  a b \n")          == "a b"
//   Trim(" \t ")              == ""
//   Trim(". a .", ". ")       == "a"
//   TrimEnd("a,b,,", ",")     == "a,b"
//   TrimStart("  a ")         == "a "
std::string_view Trim(std::string_view text, std::string_view set = kWhiteSpace);
std::string_view TrimStart(std::string_view text, std::string_view set = kWhiteSpace);
std::string_view TrimEnd(std::string_view text, std::string_view set = kWhiteSpace);

// Equal when only the letter case of A-Z differs, as strcasecmp compares in
// the C locale; bytes above 0x7F must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Reads an integer the way the C library's atoi does, without its undefined
// behaviour on overflow: skips leading white space, takes an optional sign
// and then decimal digits up to the first other character. A value outside
// the 32-bit range saturates at INT32_MIN or INT32_MAX instead of wrapping.
//
//   ReadInt("42")           == 42
//   ReadInt("  -7x")        == -7
//   ReadInt("+05")          == 5
//   ReadInt("x5"), ("- 5")  == 0   (no digits where they must start)
//   ReadInt("")             == 0
//   ReadInt("99999999999")  == 2147483647
//   ReadInt("-99999999999") == -2147483648
int ReadInt(std::string_view text);
int ReadInt(std::u16string_view text);  // the same over UTF-16 units

// Every piece between commas, blanks kept; a list with no comma is one piece.
// The driver's own reading of its list elements (inbound/split_list.h) has
// rules of its own and does not use this.
//   SplitCommas("")        == {""}
//   SplitCommas("a, b")    == {"a", " b"}
//   SplitCommas(",a,")     == {"", "a", ""}
std::vector<std::string_view> SplitCommas(std::string_view list);

// The pieces with a comma between each two.
//   JoinCommas({})          == ""
//   JoinCommas({"a", ""})   == "a,"
std::string JoinCommas(const std::vector<std::string>& pieces);

}  // namespace platform
