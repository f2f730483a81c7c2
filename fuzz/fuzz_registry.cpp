// The component registry file and class identifiers: any text gives a
// library or none without a crash; an identifier that parses prints back in
// the registry's form and parses to the same class; a registry naming a
// class on its first line is found whatever else follows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const CLSID kClass = platform::GuidFromLiteral("{7410FA7D-0A41-36DE-9055-CA616AB81FF3}");
  const std::string library = platform::LibraryInRegistry(text, kClass);
  if (library.size() > text.size()) std::abort();

  GUID guid{};
  if (platform::ParseGuid(text, &guid)) {
    GUID again{};
    if (!platform::ParseGuid(platform::GuidToString(guid), &again) || again != guid) std::abort();
  }
  const std::string first =
      platform::GuidToString(kClass) + " = /lib/first.so\n" + std::string(text);
  if (platform::LibraryInRegistry(first, kClass) != "/lib/first.so") std::abort();
  return 0;
}
