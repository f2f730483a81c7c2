#include "driver/inbound/split_list.h"

namespace inbound {

std::vector<ListPiece> SplitList(std::string_view element) {
  std::vector<ListPiece> pieces;
  size_t start = 0;
  for (;;) {
    // Searching from start + 1 steps over the comma that begins every piece
    // but the first, and over a comma at the very front of the element.
    const size_t next = element.find(',', start + 1);
    const bool comma_follows = next != std::string_view::npos;
    std::string_view piece =
        comma_follows ? element.substr(start, next - start) : element.substr(start);
    // Only the piece's first character can be a comma: the search above
    // stopped at the first one behind it.
    if (!piece.empty() && piece.front() == ',') piece.remove_prefix(1);
    pieces.push_back({piece, comma_follows});
    if (!comma_follows) return pieces;
    start = next;
  }
}

}  // namespace inbound
