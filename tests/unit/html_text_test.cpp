#include "driver/inbound/html_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage.h"

namespace inbound {
namespace {

// Control bytes and bytes above 0x7F as \xNN, so a failure shows CR LF.
std::string Escape(std::string_view text) {
  std::string shown = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

struct Case {
  std::string html;
  std::string want;
};

void CheckPieces(const std::string& html, const std::string& want,
                 const std::vector<std::vector<size_t>>& cut_sets);
std::vector<size_t> EveryByte(size_t size);
std::vector<size_t> Every(size_t step, size_t size);

// Each case whole, and in pieces of a few sizes; a short one also in single
// bytes and cut once at every offset.
void CheckAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("html " + Escape(c.html.substr(0, 300)));
    const std::string got = HtmlToText(c.html);
    EXPECT_TRUE(got == c.want) << "got " << Escape(got.substr(0, 300)) << ", want "
                               << Escape(c.want.substr(0, 300));
    std::vector<std::vector<size_t>> cut_sets = {Every(7, c.html.size()),
                                                 Every(4093, c.html.size())};
    if (c.html.size() <= 256) {
      cut_sets.push_back(EveryByte(c.html.size()));
      for (size_t at = 1; at < c.html.size(); ++at) cut_sets.push_back({at});
    }
    CheckPieces(c.html, c.want, cut_sets);
  }
}

TEST(HtmlToTextTest, LineBreaks) {
  CheckAll({
      {"<p>One</p><p>Two</p>", "One\r\nTwo"},
      {"a<br>b", "a\r\nb"},
      {"a<br/>b", "a\r\nb"},
      {"a<br><br>b", "a\r\n\r\nb"},
      {"a<div class=\"x\">b</div>c", "a\r\nbc"},
      {"a<pre>b", "a\r\nb"},
      {"a<param name=x>b", "a\r\nb"},
      {"a<BR>b", "ab"},
      {"a<P>b", "ab"},
      {"a<Div>b", "ab"},
      {"a<b>c</b>d", "acd"},
      {"a<d>b", "ab"},
      {"a\r\nb\nc\rd", "abcd"},
      {"a <i>  b\t</i> c", "a   b\t c"},
      // Recognised inside another tag too.
      {"a<span title='<br>'>b", "a\r\nb"},
      // "<p" cut off by the end of the text.
      {"a<", "a"},
      {"a<d", "a"},
      {"a<di", "a"},
  });
}

// The driver's own table keeps its bytes.
TEST(HtmlToTextTest, TableEntities) {
  CheckAll({
      {"&lt;b&gt; &amp; &quot;", "<b> & \""},
      {"&amp;lt;", "&lt;"},
      // A '<' that an entity makes opens no tag.
      {"&lt;br&gt;x", "<br>x"},
      {"x&nbsp;y", "x y"},
      {"&nbsp;word&nbsp;", "word"},
      {"&eacute;&Eacute;&szlig;&yuml;", "\xE9\xC9\xDF\xFF"},
      {"&#8364;&euro;&#181;&micro;", "\x80\x80\xB5\xB5"},
      {"&#96;&#8482;&#8230;&middot;", "`\x99\x85\xB7"},
      {"&frac14;&iquest;&#8222;", "\xBC\xBF\x84"},
      // Inside a tag entities go with the tag.
      {"<a href='?a=1&amp;b=2'>t</a>", "t"},
  });
}

// Names beyond the table and numbers give their character's byte where
// Windows-1252 has one; a well-formed reference to anything else gives '?'.
TEST(HtmlToTextTest, OtherReferences) {
  CheckAll({
      {"&rsquo;&mdash;&euro;", "\x92\x97\x80"},
      {"&lsquo;&ldquo;&rdquo;&ndash;&hellip;&trade;", "\x91\x93\x94\x96\x85\x99"},
      {"&OElig;&scaron;&apos;&AMP;&LT;&Eacute;", "\x8C\x9A'&<\xC9"},
      {"&#39;&#65;&#x41;&#X41;&#x2019;&#8217;", "'AAA\x92\x92"},
      {"&#0181;&#xB5;&#xb5;&#0000000000000000000065;",
       "\xB5\xB5\xB5"
       "A"},
      // 128 to 159 read as Windows-1252 bytes.
      {"&#150;&#x80;&#159;", "\x96\x80\x9F"},
      // No such character in the code page, or no character at all.
      {"&alpha;&#x3B1;&#x1F600;", "???"},
      {"&#0;&#xD800;&#1114112;&#99999999999999999999;", "????"},
      // Not names HTML defines.
      {"&Nbsp;&bogus;&x;", "???"},
      {"a&bcdefghijkl;z", "a?z"},
      // 32 bytes between '&' and ';' at most.
      {"a&" + std::string(32, 'x') + ";b", "a?b"},
      {"a&#" + std::string(31, '0') + ";b", "a?b"},
  });
}

// An '&' that starts no reference is text, and nothing behind it is lost.
TEST(HtmlToTextTest, AmpersandAsText) {
  CheckAll({
      {"<p>Fish & Chips</p><p>Call 555-1234</p>", "Fish & Chips\r\nCall 555-1234"},
      {"a & b <i>c</i>; d", "a & b c; d"},
      {"a &x<br>y; b", "a &x\r\ny; b"},
      {"a&x</html>y;b", "a&x"},
      {"a &amp", "a &amp"},
      {"a &nbsp", "a &nbsp"},
      {"a&b<br>c", "a&b\r\nc"},
      {"&;", "&;"},
      {"&#;&#x;&#xg;&#12a;&#-1;&# 1;", "&#;&#x;&#xg;&#12a;&#-1;&# 1;"},
      {"&a b; &a-b; &\xE9;", "&a b; &a-b; &\xE9;"},
      {"&&amp;&", "&&&"},
      {"&" + std::string(33, 'x') + ";", "&" + std::string(33, 'x') + ";"},
      {"&#" + std::string(32, '1') + ";", "&#" + std::string(32, '1') + ";"},
      {"R&D", "R&D"},
  });
}

TEST(HtmlToTextTest, StyleBlocks) {
  CheckAll({
      {"<style>p { color: red }</style>Hi", "Hi"},
      {"a<style type=\"text/css\"><br><p></style>b", "ab"},
      // A block right behind another is read as tags and text.
      {"<style>x</style><style>y</style>z", "yz"},
      // The byte behind a block is not tested for a line-break tag...
      {"a<style>x</style><br>b", "ab"},
      // ...but is for "</html>".
      {"a<style>x</style></html>b", "a"},
      {"a<style>x</style>&amp;b", "a&b"},
      {"a<style>x</style>\r\nb", "ab"},
      {"a<style>x</style>", "a"},
      {"a<style>x</style>b<style>y</style>c", "abc"},
      // Never closed: the rest is style.
      {"a<style>x", "a"},
      {"a<style>x</style>b<style>y", "ab"},
      {"a<style>x</STYLE>b", "a"},
      {"<STYLE>x</STYLE>y", "xy"},
      // The skip leaves the bracket count alone.
      {"<b <style>></style>>c", "c"},
  });
}

TEST(HtmlToTextTest, EndsAndTrim) {
  CheckAll({
      {"", ""},
      {"Hi</html>more", "Hi"},
      {"Hi</html", "Hi"},
      {"Hi</HTML>more", "Himore"},
      {"<b></b> <i></i>\t", ""},
      {"<br><p><div>", ""},
      {" \t<b> a </b>\v\f ", "a"},
      {"<br>a<br>", "a"},
      {"<title>T</title><p>x", "T\r\nx"},
      {"<script>var a = 1;</script>", "var a = 1;"},
      {"a<!-- c > d -->b", "a d -->b"},
      {"caf\xE9 \xC3\xA9\x80\xFF", "caf\xE9 \xC3\xA9\x80\xFF"},
      {"<a<b>c>d", "d"},
  });
}

// A '>' with no bracket open is text, and the text behind it is kept.
TEST(HtmlToTextTest, PlainClosingBracket) {
  CheckAll({
      {"1 > 0", "1 > 0"},
      {"a>b<i>c</i>", "a>bc"},
      {"a >> b <b>x</b>", "a >> b x"},
      {"<b>x</b>>y", "x>y"},
  });
}

// Inputs that make a careless scan quadratic. Without timing them, a
// quadratic scan would still not finish within the test's time limit.
TEST(HtmlToTextTest, HostileInputs) {
  std::string many_styles = "a";
  for (int i = 0; i < 200000; ++i) many_styles += "<style";
  std::string many_ampersands = "a";
  many_ampersands.append(1000000, '&');
  std::string many_long_names;
  for (int i = 0; i < 30000; ++i) many_long_names += "&" + std::string(31, 'x');
  std::string many_short_styles;
  for (int i = 0; i < 100000; ++i) many_short_styles += "<style></style>x";
  std::string many_unknown_entities;
  for (int i = 0; i < 100000; ++i) many_unknown_entities += "&abcdefghij";
  many_unknown_entities += ";z";
  std::string many_unknown_entities_text;
  for (int i = 1; i < 100000; ++i) many_unknown_entities_text += "&abcdefghij";
  CheckAll({
      {many_styles, "a"},
      {many_ampersands, many_ampersands},
      {many_long_names, many_long_names},
      {std::string(1000000, '<') + "x", ""},
      {std::string(1000000, '>') + "x", std::string(1000000, '>') + "x"},
      {many_short_styles, std::string(100000, 'x')},
      {many_unknown_entities, many_unknown_entities_text + "?z"},
  });
}

// ---------------------------------------------------------------------------
// The scan against a plain step-by-step rendering of the same rules, on
// inputs built from fragments that stress the fast paths: runs longer than
// a vector, tags split across fragment boundaries, references cut off or
// too long. Each input is also fed to HtmlScan in pieces.

// The byte of a named reference; the model knows only the names the
// fragments can form.
char ModelNamedByte(std::string_view name) {
  static const struct {
    std::string_view name;
    unsigned char byte;
  } kKnown[] = {{"amp", '&'},     {"lt", '<'},  {"gt", '>'},     {"nbsp", ' '},
                {"eacute", 0xE9}, {"AMP", '&'}, {"rsquo", 0x92}, {"hellip", 0x85}};
  for (const auto& e : kKnown) {
    if (name == e.name) return static_cast<char>(e.byte);
  }
  return '?';
}

char ModelNumericByte(std::string_view digits, int base) {
  unsigned long long value = 0;
  for (const char c : digits) {
    value = value * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (value > 0x10FFFF) return '?';
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return '?';
  if (value <= 0xFF) return static_cast<char>(value);
  const std::string ansi = platform::WideToAnsi(std::u16string(1, static_cast<char16_t>(value)));
  return value <= 0xFFFF && ansi.size() == 1 ? ansi[0] : '?';
}

// The length of the reference at s[pos], an '&', through its ';', with its
// byte in *byte; 0 when that '&' is text.
size_t ModelReference(std::string_view s, size_t pos, char* byte) {
  const size_t semicolon = s.find(';', pos);
  if (semicolon == std::string_view::npos || semicolon == pos + 1 || semicolon - pos - 1 > 32)
    return 0;
  const std::string_view body = s.substr(pos + 1, semicolon - pos - 1);
  auto all_of = [](std::string_view text, const char* set) {
    return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
  };
  const char* const kDigits = "0123456789";
  const char* const kHex = "0123456789abcdefABCDEF";
  const char* const kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (body[0] != '#') {
    if (!all_of(body, kAlnum)) return 0;
    *byte = ModelNamedByte(body);
  } else if (body.size() > 1 && (body[1] == 'x' || body[1] == 'X')) {
    if (!all_of(body.substr(2), kHex)) return 0;
    *byte = ModelNumericByte(body.substr(2), 16);
  } else {
    if (!all_of(body.substr(1), kDigits)) return 0;
    *byte = ModelNumericByte(body.substr(1), 10);
  }
  return semicolon - pos + 1;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

std::string ModelScan(std::string_view s) {
  auto at = [&s](size_t i, std::string_view literal) {
    return s.substr(i, literal.size()) == literal;
  };
  std::string out;
  long counter = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    if (at(pos, "<br") || at(pos, "<p") || at(pos, "<div")) out += "\r\n";
    if (at(pos, "<style")) {
      const size_t close = s.find("</style>", pos);
      if (close == std::string_view::npos) break;
      pos = close + 8;
      if (pos == s.size()) break;
    }
    const size_t step = pos;
    if (s[pos] == '<') ++counter;
    if (counter == 0) {
      char byte = 0;
      const size_t length = s[pos] == '&' ? ModelReference(s, pos, &byte) : 0;
      if (length > 0) {
        out += byte;
        pos += length - 1;
      } else if (s[pos] != '\r' && s[pos] != '\n') {
        out += s[pos];
      }
    }
    if (s[pos] == '>' && counter > 0) --counter;
    if (at(step, "</html>")) break;
    ++pos;
  }
  return Trim(out);
}

// HtmlScan fed `html` cut at `cuts` (ascending), as a file reader feeds
// it: what a piece leaves unused goes in front of the next one.
std::string ScanInPieces(std::string_view html, const std::vector<size_t>& cuts) {
  HtmlScan scan;
  std::string text;
  std::string piece;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? std::min(cuts[i], html.size()) : html.size();
    piece.append(html.substr(from, to - from));
    from = to;
    const bool last = i == cuts.size();
    const size_t used = scan.Scan(piece, last, &text);
    if (used > piece.size() || (last && used != piece.size()) ||
        piece.size() - used > HtmlScan::kMaxUnused) {
      ADD_FAILURE() << "used " << used << " of a piece of " << piece.size();
      return "";
    }
    piece.erase(0, used);
  }
  return Trim(text);
}

std::vector<size_t> EveryByte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

std::vector<size_t> Every(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = step; i < size; i += step) cuts.push_back(i);
  return cuts;
}

// The text of `html`, whole and in the pieces each of `cut_sets` makes,
// all equal to `want`.
void CheckPieces(const std::string& html, const std::string& want,
                 const std::vector<std::vector<size_t>>& cut_sets) {
  for (const std::vector<size_t>& cuts : cut_sets) {
    const std::string got = ScanInPieces(html, cuts);
    ASSERT_TRUE(got == want) << "html " << Escape(html.substr(0, 300)) << " in " << cuts.size() + 1
                             << " pieces (first cut " << (cuts.empty() ? 0 : cuts[0]) << "): got "
                             << Escape(got.substr(0, 300)) << ", want "
                             << Escape(want.substr(0, 300));
  }
}

// Text fragments use only letters that form no name HTML defines beyond
// the ones the model knows.
const char* const kFragments[] = {
    "x",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
    "word ",
    "\xE9\x80",
    " ",
    "\t",
    "\r\n",
    "\n",
    "<",
    ">",
    "&",
    ";",
    "#",
    "<br>",
    "<BR>",
    "<p>",
    "</p>",
    "<div>",
    "<b>",
    "</b>",
    "<span style=\"color:red;font-size:12px;margin:0 0 0 0\">",
    "<style>",
    "</style>",
    "<style",
    "</html>",
    "<!-- x -->",
    "&amp;",
    "&amp",
    "&lt;",
    "&gt;",
    "&nbsp;",
    "&eacute;",
    "&#8364;",
    "&#8",
    "&#",
    "&#x",
    "&#x41;",
    "&#39;",
    "&#x2019;",
    "&AMP;",
    "&rsquo;",
    "&hellip;",
    "&bogus;",
    "&xxxxxxxxxxxxxx;",
    "&xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;",
    "&xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;",
};
constexpr size_t kFragmentCount = sizeof(kFragments) / sizeof(kFragments[0]);

void CheckAgainstModel(const std::string& html, std::vector<std::vector<size_t>> cut_sets) {
  const std::string got = HtmlToText(html);
  const std::string want = ModelScan(html);
  ASSERT_TRUE(got == want) << "html " << Escape(html) << ": got " << Escape(got) << ", want "
                           << Escape(want);
  cut_sets.push_back(EveryByte(html.size()));
  ASSERT_NO_FATAL_FAILURE(CheckPieces(html, want, cut_sets));
}

TEST(HtmlToTextTest, AllFragmentTriplesMatchModel) {
  for (size_t a = 0; a < kFragmentCount; ++a) {
    for (size_t b = 0; b < kFragmentCount; ++b) {
      for (size_t c = 0; c < kFragmentCount; ++c) {
        const size_t ab = std::strlen(kFragments[a]) + std::strlen(kFragments[b]);
        ASSERT_NO_FATAL_FAILURE(
            CheckAgainstModel(std::string(kFragments[a]) + kFragments[b] + kFragments[c], {{ab}}));
      }
    }
  }
}

TEST(HtmlToTextTest, RandomFragmentRunsMatchModel) {
  std::mt19937 random(20240521);
  std::uniform_int_distribution<size_t> pick(0, kFragmentCount - 1);
  std::uniform_int_distribution<int> count(4, 60);
  for (int i = 0; i < 20000; ++i) {
    std::string html;
    for (int n = count(random); n > 0; --n) html += kFragments[pick(random)];
    std::vector<size_t> cuts;
    std::uniform_int_distribution<size_t> step(1, 48);
    for (size_t at = step(random); at < html.size(); at += step(random)) cuts.push_back(at);
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(html, {cuts}));
  }
}

}  // namespace
}  // namespace inbound
