// The IMAP store's kept first sightings of other gateways' claims ("imap
// claims seen.json"): any text is taken or refused without a crash, a
// refused one leaves nothing half read, and a taken one written back reads
// back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/mailbox/stores/claims_seen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mailbox::ClaimsSeen seen;
  if (!mailbox::ParseClaimsSeen(text, &seen)) {
    if (!(seen == mailbox::ClaimsSeen())) std::abort();
    return 0;
  }
  mailbox::ClaimsSeen again;
  if (!mailbox::ParseClaimsSeen(mailbox::FormatClaimsSeen(seen), &again)) std::abort();
  if (!(again == seen)) std::abort();
  return 0;
}
