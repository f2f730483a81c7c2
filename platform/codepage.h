// The system's ANSI code page, Windows-1252, to and from UTF-16 and UTF-8.
//
// Like the Windows conversions called with a length of -1, every conversion
// from wide or UTF-8 text stops at the first null character. A character the
// code page lacks becomes '?'. The five bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D
// have no character in Windows-1252; like Windows, they map to the C1
// controls U+0081 and so on, so that any byte string round-trips.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);
// UTF-8 for the host program's JSON. Malformed UTF-8 gives '?' per bad byte.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::u16string Utf8ToWide(std::string_view utf8);  // does not stop at a null
std::string WideToUtf8(std::u16string_view wide);  // does not stop at a null

}  // namespace platform
