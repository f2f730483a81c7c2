#include "bench/mail_html.h"

#include <cstdint>
#include <iterator>
#include <string_view>

namespace bench {
namespace {

// A small fixed generator keeps documents identical across machines and
// library versions, so figures can be compared.
class Random {
 public:
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 32);
  }
  size_t Below(size_t n) { return Next() % n; }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15u;
};

constexpr std::string_view kWords[] = {
    "the",      "invoice",   "attached",  "please",   "find",         "regards",  "meeting",
    "tomorrow", "schedule",  "project",   "report",   "thank",        "you",      "for",
    "your",     "order",     "shipment",  "delivery", "customer",     "account",  "number",
    "contact",  "questions", "office",    "team",     "update",       "Monday",   "fax",
    "document", "signature", "M\xFCller", "caf\xE9",  "r\xE9sum\xE9", "approval", "budget",
};

constexpr std::string_view kEntities[] = {"&nbsp;",   "&amp;", "&quot;", "&#8217;",
                                          "&eacute;", "&lt;",  "&gt;",   "&rsquo;"};

void AppendWords(Random& random, size_t count, std::string* out) {
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) *out += ' ';
    *out += kWords[random.Below(std::size(kWords))];
  }
}

constexpr std::string_view kMailHead =
    "<html xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office\">"
    "\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
    "\r\n<meta name=\"Generator\" content=\"Mail Editor 16\">\r\n<style><!--\r\n"
    "@font-face {font-family:\"Cambria Math\"; panose-1:2 4 5 3 5 4 6 3 2 4;}\r\n"
    "p.MsoNormal, li.MsoNormal, div.MsoNormal {margin:0cm; font-size:11.0pt; "
    "font-family:\"Calibri\",sans-serif;}\r\n"
    "a:link, span.MsoHyperlink {mso-style-priority:99; color:#0563C1; "
    "text-decoration:underline;}\r\n"
    ".MsoChpDefault {mso-style-type:export-only; font-family:\"Calibri\",sans-serif;}\r\n"
    "@page WordSection1 {size:612.0pt 792.0pt; margin:72.0pt 72.0pt 72.0pt 72.0pt;}\r\n"
    "div.WordSection1 {page:WordSection1;}\r\n--></style>\r\n</head>\r\n"
    "<body lang=\"EN-GB\" link=\"#0563C1\" vlink=\"#954F72\" style=\"word-wrap:break-word\">\r\n"
    "<div class=\"WordSection1\">\r\n";

void AppendMailBlock(Random& random, std::string* out) {
  switch (random.Below(6)) {
    case 0:
    case 1:
      *out += "<p class=\"MsoNormal\"><span style=\"font-size:11.0pt;color:#1F497D\">";
      AppendWords(random, 8 + random.Below(30), out);
      *out += kEntities[random.Below(std::size(kEntities))];
      AppendWords(random, 3 + random.Below(10), out);
      *out += "<o:p></o:p></span></p>\r\n";
      break;
    case 2:
      *out += "<p class=\"MsoNormal\"><o:p>&nbsp;</o:p></p>\r\n";
      break;
    case 3:
      *out +=
          "<table class=\"MsoNormalTable\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\" "
          "style=\"border-collapse:collapse\">\r\n<tr>";
      for (size_t cell = 0; cell < 3; ++cell) {
        *out +=
            "<td width=\"200\" valign=\"top\" style=\"width:150pt;padding:0cm 5.4pt\">"
            "<p class=\"MsoNormal\">";
        AppendWords(random, 1 + random.Below(4), out);
        *out += "</p></td>";
      }
      *out += "</tr>\r\n</table>\r\n";
      break;
    case 4:
      *out += "<div>";
      AppendWords(random, 5 + random.Below(20), out);
      *out += "<br>\r\n<a href=\"https://example.com/orders?id=";
      *out += std::to_string(random.Next());
      *out += "&amp;view=full\">";
      AppendWords(random, 2, out);
      *out += "</a></div>\r\n";
      break;
    default:
      *out += "<p class=\"MsoNormal\"><b><span style=\"color:#C00000\">";
      AppendWords(random, 2 + random.Below(4), out);
      *out += "</span></b>";
      AppendWords(random, 10 + random.Below(25), out);
      *out += "&nbsp;<br>\r\n</p>\r\n";
      break;
  }
}

void AppendFewTagsBlock(Random& random, std::string* out) {
  for (size_t line = 0; line < 20; ++line) {
    AppendWords(random, 12, out);
    *out += ".\r\n";
  }
  *out += random.Below(2) == 0 ? "<br>\r\n" : "<p>\r\n";
}

void AppendDenseTagsBlock(Random& random, std::string* out) {
  *out += "<tr>";
  for (size_t cell = 0; cell < 6; ++cell) {
    *out += "<td class=\"c";
    *out += std::to_string(random.Below(10));
    *out += "\"><span><b>";
    *out += std::to_string(random.Below(1000));
    *out += "</b></span></td>";
  }
  *out += "</tr>\r\n";
}

}  // namespace

const char* KindName(HtmlKind kind) {
  switch (kind) {
    case HtmlKind::kMail:
      return "mail";
    case HtmlKind::kFewTags:
      return "few_tags";
    case HtmlKind::kDenseTags:
      return "dense_tags";
  }
  return "?";
}

std::string MakeHtml(HtmlKind kind, size_t size) {
  constexpr std::string_view kTail = "</div>\r\n</body>\r\n</html>\r\n";
  Random random;
  std::string html(kind == HtmlKind::kMail ? kMailHead : "<html><body>\r\n");
  html.reserve(size + 4096);
  std::string block;
  for (;;) {
    block.clear();
    switch (kind) {
      case HtmlKind::kMail:
        AppendMailBlock(random, &block);
        break;
      case HtmlKind::kFewTags:
        AppendFewTagsBlock(random, &block);
        break;
      case HtmlKind::kDenseTags:
        AppendDenseTagsBlock(random, &block);
        break;
    }
    if (html.size() + block.size() + kTail.size() > size) break;
    html += block;
  }
  // Whole blocks only, so that every tag is closed and other converters
  // can read the document too; plain text makes up the exact size.
  if (html.size() + kTail.size() < size) {
    size_t fill = size - html.size() - kTail.size();
    if (fill >= 7) {
      html += "<p>";
      html.append(fill - 7, 'x');
      html += "</p>";
    } else {
      html.append(fill, ' ');
    }
  }
  html += kTail;
  // Only a size below the head's is cut short.
  html.resize(size);
  return html;
}

}  // namespace bench
