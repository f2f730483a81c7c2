// The text-to-HTML of mail: a received plain-text body and the fax text of
// a sent mail become HTML in which every <, > and & the text held is
// escaped, so the only tags are the line breaks this code writes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/mailbox_text.h"

namespace {

// Every tag is "<br>" and every & starts one of the three escapes.
void CheckOnlyBreaks(const std::string& html) {
  for (size_t i = html.find_first_of("<>&"); i != std::string::npos;
       i = html.find_first_of("<>&", i + 1)) {
    const std::string_view rest = std::string_view(html).substr(i);
    if (rest.compare(0, 4, "<br>") == 0) {
      i += 3;
    } else if (rest.compare(0, 5, "&amp;") == 0 || rest.compare(0, 4, "&lt;") == 0 ||
               rest.compare(0, 4, "&gt;") == 0) {
      i += 2;
    } else {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckOnlyBreaks(mailbox::TextToHtml(text));
  const auto lines = mailbox::FaxTextLines(text);
  CheckOnlyBreaks(mailbox::LinesToHtml(lines));
  return 0;
}
