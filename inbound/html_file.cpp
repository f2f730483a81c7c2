#include "inbound/html_file.h"

#include <string>

#include "inbound/html_text.h"
#include "platform/files.h"

namespace inbound {

int ConvertHtmlFile(std::string_view input_path, std::string_view output_path,
                    const std::function<void(std::string_view)>& trace) {
  platform::File input = platform::File::Open(input_path, platform::File::Mode::kRead,
                                              platform::File::Share::kExclusive);
  if (!input.IsOpen()) {
    trace("can't open infile");
    return -1;
  }

  // Reading the whole body up front serves as the probe for a first line:
  // an empty or unreadable file gives -1 before any output is made. The
  // text is read from offset 0, so the first line is converted too.
  std::string body;
  if (!input.ReadToEnd(&body) || body.empty()) return -1;

  trace("outfile is");
  trace(output_path);
  platform::File output = platform::File::Open(output_path, platform::File::Mode::kCreateEmpty,
                                               platform::File::Share::kExclusive);
  if (!output.IsOpen()) {
    trace("outfile open failed");
    return -1;
  }

  // The body ends at its first NUL, as a C string would.
  std::string text = HtmlToText(std::string_view(body).substr(0, body.find('\0')));
  // Letting the body go before the write keeps the peak at body plus text.
  std::string().swap(body);

  bool written = output.Write(text);
  // A failed close can be the first news of a failed write.
  written = output.Close() && written;
  input.Close();
  if (!written) {
    // Part of the text may be on disk; a truncated fax is worse than none.
    platform::RemoveFile(output_path);
    return -1;
  }
  if (text.empty()) {
    platform::RemoveFile(output_path);
    return 0;
  }
  return 1;
}

}  // namespace inbound
