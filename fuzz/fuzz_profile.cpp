// The profile-file reader over any file text: a found value is trimmed and
// is a piece of the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const char* const kKeys[][2] = {{"ExchangeOnline", "TraceLog"},
                                         {"ExchangeOnline", "coversheet"},
                                         {"Corvane", "PathFaxin"},
                                         {"General", "RTF_Used"},
                                         {"", ""},
                                         {"a", "b"}};
  for (const auto& k : kKeys) {
    std::string value;
    if (platform::FindProfileValue(text, k[0], k[1], &value)) {
      if (value.size() > text.size()) std::abort();
      if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
        // Only quoted values may keep blanks at their ends.
        if (text.find('"') == std::string_view::npos && text.find('\'') == std::string_view::npos) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
