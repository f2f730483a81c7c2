// The Graph store's kept delta state ("graph delta.json"): any text is taken
// or refused without a crash, a refused one leaves nothing half read, and a
// taken one written back reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/mailbox/stores/graph_delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mailbox::GraphDeltaState state;
  if (!mailbox::ParseGraphDeltaState(text, &state)) {
    if (!(state == mailbox::GraphDeltaState())) std::abort();
    return 0;
  }
  mailbox::GraphDeltaState again;
  if (!mailbox::ParseGraphDeltaState(mailbox::FormatGraphDeltaState(state), &again)) std::abort();
  if (!(again == state)) std::abort();
  return 0;
}
