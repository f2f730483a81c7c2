// Generated HTML bodies for measuring the HTML scan.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

enum class HtmlKind {
  kMail,       // a styled mail: head with CSS, tables, inline styles, entities
  kFewTags,    // long paragraphs with a line-break tag now and then
  kDenseTags,  // tags with little text between them
};

const char* KindName(HtmlKind kind);

// A document of exactly `size` bytes, the same for the same arguments.
std::string MakeHtml(HtmlKind kind, size_t size);

}  // namespace bench
