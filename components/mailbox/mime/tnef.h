// Outlook's rich text (TNEF: application/ms-tnef, winmail.dat) unpacked
// with libytnef: the files it carries and the bodies it holds.
//
//   a winmail.dat with an RTF body and two files
//     -> files {"zappa_av1.jpg", "bookmark.htm"}, rtf "{\rtf1...", no html, no text
//   a winmail.dat with an HTML body (PR_BODY_HTML) -> html in UTF-8
//   bytes that are no TNEF, or a damaged one -> kUnreadable, "it is no TNEF stream"
//
// Files get their long names (PR_ATTACH_LONG_FILENAME, else the display
// name, else the short 8.3 title) as the sender wrote them, decoded to
// UTF-8: making them safe as file names is the writer's job, as for every
// attachment. Embedded objects and attached mail (PR_ATTACH_DATA_OBJ) are
// left out and named in `left_out`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

struct TnefFile {
  std::string name;       // UTF-8; may be empty
  std::string mime_type;  // PR_ATTACH_MIME_TAG in lower case; empty when it gives none
  std::string data;
};

struct TnefContent {
  std::vector<TnefFile> files;
  // The bodies, in UTF-8; empty when it holds none of that kind.
  std::string html, text;
  // The RTF body, decompressed; empty when it holds none.
  std::string rtf;
  // What was not taken, one phrase each: "the embedded object 'Chart 1'".
  std::vector<std::string> left_out;
};

// How much unpacking may give at the most: the bytes of every file and
// body together, and the number of files.
struct TnefLimits {
  int64_t max_bytes = int64_t{512} << 20;
  int max_files = 1000;
};

enum class TnefResult {
  kOk,
  kUnreadable,    // no TNEF, or one the library cannot read; *problem says why
  kTooLarge,      // beyond TnefLimits::max_bytes
  kTooManyFiles,  // beyond TnefLimits::max_files
};

// Unpacks `bytes` into *content (replaced; partly filled unless kOk).
// libytnef prints what it finds wrong on standard output, which carries
// mailgate's records: while it reads, standard output is a sink that
// drops everything, for the whole process (the gateway calls this on its
// one thread; another thread printing meanwhile would lose its line).
TnefResult UnpackTnef(std::string_view bytes, const TnefLimits& limits, TnefContent* content,
                      std::string* problem);

}  // namespace mailbox
