// IMAP folder names: any UTF-8 text encodes to printable ASCII and decodes
// back to itself; decoding any bytes never crashes, and what it accepts
// encodes back to the same bytes (one text, one name on the wire).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "components/mailbox/net/imap_folder_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string wire, back;
  if (mailbox::EncodeFolderName(bytes, &wire)) {
    for (char c : wire) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
    if (!mailbox::DecodeFolderName(wire, &back) || back != bytes) std::abort();
  }
  std::string text, again;
  if (mailbox::DecodeFolderName(bytes, &text)) {
    if (!mailbox::EncodeFolderName(text, &again) || again != bytes) std::abort();
  }
  std::string why;
  mailbox::UsableFolderName(bytes, &why);
  return 0;
}
