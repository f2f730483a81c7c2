// Reading an integer from text the way the C library's atoi does, without
// its undefined behaviour on overflow.
#pragma once

#include <string_view>

namespace inbound {

// Skips leading white space (blank, tab, LF, vertical tab, form feed, CR),
// takes an optional sign and then decimal digits up to the first other
// character. A value outside the 32-bit range saturates at INT32_MIN or
// INT32_MAX instead of wrapping.
//
//   ReadInt("42")           == 42
//   ReadInt("  -7x")        == -7
//   ReadInt("+05")          == 5
//   ReadInt("x5"), ("- 5")  == 0   (no digits where they must start)
//   ReadInt("")             == 0
//   ReadInt("99999999999")  == 2147483647
//   ReadInt("-99999999999") == -2147483648
int ReadInt(std::string_view text);

}  // namespace inbound
