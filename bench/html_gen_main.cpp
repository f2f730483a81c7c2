// html_gen KIND MEGABYTES OUT
//
// Writes a generated HTML body (KIND: mail, few_tags or dense_tags) of
// MEGABYTES x 2^20 bytes, the same documents html_scan_bench measures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/mail_html.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s mail|few_tags|dense_tags MEGABYTES OUT\n", argv[0]);
    return 2;
  }
  bench::HtmlKind kind = bench::HtmlKind::kMail;
  bool known = false;
  for (bench::HtmlKind k :
       {bench::HtmlKind::kMail, bench::HtmlKind::kFewTags, bench::HtmlKind::kDenseTags}) {
    if (std::strcmp(argv[1], bench::KindName(k)) == 0) {
      kind = k;
      known = true;
    }
  }
  const long megabytes = std::strtol(argv[2], nullptr, 10);
  if (!known || megabytes <= 0) {
    std::fprintf(stderr, "usage: %s mail|few_tags|dense_tags MEGABYTES OUT\n", argv[0]);
    return 2;
  }
  const std::string html = bench::MakeHtml(kind, static_cast<size_t>(megabytes) << 20);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(html.data(), static_cast<std::streamsize>(html.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
    return 1;
  }
  return 0;
}
