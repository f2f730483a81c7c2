// The HTML scan over any bytes: no crash, no read past the end, the output
// never longer than the input (every step copies at most one byte per byte
// it consumes, and line breaks need at least two), and the same text when
// the body comes in pieces: single bytes, and pieces whose sizes the input
// itself chooses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/inbound/html_text.h"

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// Piece sizes cycle through the input's first bytes (1 to 64 each), so the
// fuzzer steers where the cuts fall.
std::string ScanInPieces(std::string_view html, bool single_bytes) {
  inbound::HtmlScan scan;
  std::string text;
  std::string piece;
  size_t from = 0;
  size_t turn = 0;
  while (true) {
    size_t size = 1;
    if (!single_bytes && !html.empty())
      size = 1 + static_cast<unsigned char>(html[turn++ % std::min<size_t>(html.size(), 8)]) % 64;
    const size_t to = std::min(html.size(), from + size);
    piece.append(html.substr(from, to - from));
    from = to;
    const bool last = from == html.size();
    const size_t used = scan.Scan(piece, last, &text);
    if (used > piece.size() || (last && used != piece.size()) ||
        piece.size() - used > inbound::HtmlScan::kMaxUnused)
      std::abort();
    piece.erase(0, used);
    if (last) return Trim(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = inbound::HtmlToText(html);
  if (text.size() > html.size()) std::abort();
  if (ScanInPieces(html, false) != text) std::abort();
  if (size <= 4096 && ScanInPieces(html, true) != text) std::abort();
  return 0;
}
