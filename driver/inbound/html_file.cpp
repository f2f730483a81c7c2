// Layout: the writer that trims the text on its way to the output file;
// the conversion, reading and scanning the body one block at a time.
#include "driver/inbound/html_file.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "driver/inbound/html_text.h"
#include "platform/files.h"
#include "platform/text.h"

namespace inbound {
namespace {

// Large enough that a read, a scan and a write per block cost little more
// than one of each for the whole body; small enough to stay in the cache.
constexpr size_t kBlockSize = 256 * 1024;

// Writes the scan's text with the white space at both ends left out. The
// white space at the front is dropped as it comes. White space after the
// last other byte so far is held back until more text shows it is not the
// end; past a limit it is written after all, and cut off again at Finish
// if nothing followed it, so that memory stays bounded for a body of
// nothing but line breaks.
class TrimmedWriter {
 public:
  explicit TrimmedWriter(platform::File* output) : output_(*output) {}

  bool Add(std::string_view text) {
    if (!started_) {
      text = platform::TrimStart(text);
      if (text.empty()) return true;
      started_ = true;
    }
    const std::string_view kept = platform::TrimEnd(text);
    if (kept.empty()) {
      held_.append(text);
      if (held_.size() < kHoldLimit) return true;
      const bool written = Put(held_);
      held_.clear();
      return written;
    }
    if (!held_.empty()) {
      if (!Put(held_)) return false;
      held_.clear();
    }
    if (!Put(kept)) return false;
    kept_ = written_;
    held_.assign(text.substr(kept.size()));
    return true;
  }

  // Cuts off white space that was written ahead and turned out to end the
  // text.
  bool Finish() {
    if (written_ == kept_) return true;
    return platform::FileCalls().ftruncate(output_.fd(), static_cast<off_t>(kept_)) == 0;
  }

  bool empty() const { return !started_; }

 private:
  static constexpr size_t kHoldLimit = 1 << 20;

  bool Put(std::string_view bytes) {
    written_ += bytes.size();
    return output_.Write(bytes);
  }

  platform::File& output_;
  bool started_ = false;
  std::string held_;
  uint64_t written_ = 0;  // bytes written to the file
  uint64_t kept_ = 0;     // of which the text keeps these
};

}  // namespace

int ConvertHtmlFile(std::string_view input_path, std::string_view output_path,
                    const std::function<void(std::string_view)>& trace) {
  platform::File input = platform::File::Open(input_path, platform::File::Mode::kRead,
                                              platform::File::Share::kExclusive);
  if (!input.IsOpen()) {
    trace("can't open infile");
    return -1;
  }

  // The bytes the scan left unused, then a block read behind them.
  std::string block(HtmlScan::kMaxUnused + kBlockSize, '\0');
  // The first read serves as the probe for a first line: an empty or
  // unreadable file gives -1 before any output is made. The text is read
  // from offset 0, so the first line is converted too.
  ssize_t got = input.Read(block.data(), kBlockSize);
  if (got <= 0) return -1;

  trace("outfile is");
  trace(output_path);
  platform::File output = platform::File::Open(output_path, platform::File::Mode::kCreateEmpty,
                                               platform::File::Share::kExclusive);
  if (!output.IsOpen()) {
    trace("outfile open failed");
    return -1;
  }

  HtmlScan scan;
  TrimmedWriter writer(&output);
  std::string text;
  bool ok = true;
  size_t unused = 0;
  for (;;) {
    if (got < 0) {
      ok = false;
      break;
    }
    size_t size = unused + static_cast<size_t>(got);
    // The body ends at its first NUL, as a C string would.
    const void* nul = std::memchr(block.data() + unused, '\0', static_cast<size_t>(got));
    const bool last = got == 0 || nul != nullptr;
    if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - block.data());

    text.clear();
    const size_t used = scan.Scan(std::string_view(block.data(), size), last, &text);
    if (!writer.Add(text)) {
      ok = false;
      break;
    }
    if (last || scan.ended()) break;
    unused = size - used;
    std::memmove(block.data(), block.data() + used, unused);
    got = input.Read(block.data() + unused, kBlockSize);
  }
  ok = ok && writer.Finish();
  // A failed close can be the first news of a failed write.
  ok = output.Close() && ok;
  input.Close();
  if (!ok) {
    // Part of the text may be on disk; a truncated fax is worse than none.
    platform::RemoveFile(output_path);
    return -1;
  }
  if (writer.empty()) {
    platform::RemoveFile(output_path);
    return 0;
  }
  return 1;
}

}  // namespace inbound
