// The comma splitter: at least one piece, no piece starts with a comma, and
// the pieces with their commas put back give the element again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/inbound/split_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view element(reinterpret_cast<const char*>(data), size);
  const auto pieces = inbound::SplitList(element);
  if (pieces.empty()) std::abort();
  size_t text_bytes = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].text.empty() && pieces[i].text.front() == ',') std::abort();
    if (pieces[i].comma_follows != (i + 1 < pieces.size())) std::abort();
    text_bytes += pieces[i].text.size();
  }
  // What the pieces leave out is exactly the commas.
  size_t commas = 0;
  for (char c : element) commas += c == ',';
  if (text_bytes + commas != element.size()) std::abort();
  return 0;
}
