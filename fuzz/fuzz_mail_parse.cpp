// Received mail as the mailbox connector reads it: any bytes parse or are
// refused, and every attachment name it then makes is safe to hand the
// driver (no comma, no path separator, no leading dot). The raw bytes are
// also a store's identifier, whose folder name must stay one name inside
// the output directory, and a server's text, which Complain must make one
// bounded line of UTF-8 without control characters.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/mime_read.h"

namespace {

void CheckSafe(const std::string& name) {
  if (name.find_first_of(",/\\") != std::string::npos) std::abort();
  if (!name.empty() && name.front() == '.') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mailbox::InitMime();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The raw bytes as a file name, too: the cleaner meets every name a
  // sender can write.
  CheckSafe(mailbox::SafeFileName(bytes));
  const std::string folder = mailbox::DirectoryNameForId(bytes);
  CheckSafe(folder);
  if (folder.empty() || folder.size() > mailbox::kMaxIdDirectoryName) std::abort();
  const std::string line = mailbox::ComplaintText(bytes);
  if (line.size() > mailbox::kMaxComplaint + 3) std::abort();
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) std::abort();
  for (const char* p = line.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) std::abort();
  }
  mailbox::ReceivedMail mail;
  if (mailbox::ParseMail(bytes, &mail) != mailbox::ParseResult::kOk) return 0;
  std::set<std::string> taken;
  for (const auto& file : mail.files) {
    std::string safe = mailbox::SafeFileName(file.name);
    if (safe.empty()) safe = "attachment";
    CheckSafe(mailbox::UniqueName(safe, &taken));
  }
  return 0;
}
