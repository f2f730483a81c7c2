// Recipient display names, with and without the terminator the caller adds:
// both outputs are always assigned, and each is a piece of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/inbound/recipient_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  for (const std::string& text : {raw, raw + "<"}) {
    // A marker longer than any piece of the text: it must be overwritten.
    const std::string unset = text + "#";
    std::string name = unset, organisation = unset;
    inbound::ParseRecipientText(text, &name, &organisation);
    if (name == unset || organisation == unset) std::abort();
    if (name.size() > text.size() || organisation.size() > text.size()) std::abort();
  }
  return 0;
}
