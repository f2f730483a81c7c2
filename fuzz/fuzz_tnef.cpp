// Outlook's winmail.dat as the mailbox connector unpacks it: any bytes are
// unpacked or refused, what comes out stays within the limits it was given
// (the bytes of files and bodies, the number of files), every text is
// UTF-8, and a refusal says why.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/mailbox/mime/tnef.h"

namespace {

void CheckUtf8(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mailbox::TnefLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_files = 50;
  mailbox::TnefContent content;
  std::string problem;
  const mailbox::TnefResult result = mailbox::UnpackTnef(bytes, limits, &content, &problem);
  if (result == mailbox::TnefResult::kUnreadable && problem.empty()) std::abort();
  if (result != mailbox::TnefResult::kOk) return 0;
  if (static_cast<int>(content.files.size()) > limits.max_files) std::abort();
  int64_t total =
      static_cast<int64_t>(content.html.size() + content.text.size() + content.rtf.size());
  for (const mailbox::TnefFile& file : content.files) {
    CheckUtf8(file.name);
    total += static_cast<int64_t>(file.data.size());
  }
  if (total > limits.max_bytes) std::abort();
  CheckUtf8(content.html);
  CheckUtf8(content.text);
  return 0;
}
