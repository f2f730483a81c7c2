// The code page: every ANSI text (up to its first null) survives the trip through UTF-16 and
// through UTF-8 byte for byte; any UTF-8 or UTF-16 input converts without a
// crash to one ANSI byte per character at most.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // An ANSI text ends at its first null, as the driver's strings do.
  const std::string_view ansi = bytes.substr(0, bytes.find('\0'));
  if (platform::WideToAnsi(platform::AnsiToWide(bytes)) != ansi) std::abort();
  if (platform::Utf8ToAnsi(platform::AnsiToUtf8(bytes)) != ansi) std::abort();

  // The same bytes read as UTF-8 and as UTF-16 (odd last byte dropped).
  if (platform::Utf8ToAnsi(bytes).size() > bytes.size()) std::abort();
  const std::u16string wide = platform::Utf8ToWide(bytes);
  if (wide.size() > bytes.size()) std::abort();
  const std::string utf8 = platform::WideToUtf8(wide);
  if (platform::Utf8ToWide(utf8) != wide) std::abort();
  const std::u16string units(reinterpret_cast<const char16_t*>(data), size / 2);
  platform::WideToAnsi(units);
  platform::WideToUtf8(units);
  return 0;
}
