// The sender setting ("Address"): any text is taken or refused without a
// crash; a taken one gives a plain address, and writing it back as
// "Name <address>" is taken again to the same address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/mime_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mailbox::InitMime();
  const std::string_view setting(reinterpret_cast<const char*>(data), size);
  std::string name, address;
  if (!mailbox::ParseSenderSetting(setting, &name, &address)) return 0;
  if (!mailbox::IsPlainAddress(address)) std::abort();
  std::string name2, address2;
  if (!mailbox::ParseSenderSetting("Fax <" + address + ">", &name2, &address2)) std::abort();
  if (address2 != address || name2 != "Fax") std::abort();
  return 0;
}
