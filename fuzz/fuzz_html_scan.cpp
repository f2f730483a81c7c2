// The HTML scan over any bytes: no crash, no read past the end, and the
// output never longer than the input (every step copies at most one byte
// per byte it consumes, and line breaks need at least two).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inbound/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = inbound::HtmlToText(html);
  if (text.size() > html.size()) std::abort();
  return 0;
}
