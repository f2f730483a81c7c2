#include "inbound/html_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

void CheckAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("html " + Escape(c.html));
    const std::string got = HtmlToText(c.html);
    EXPECT_TRUE(got == c.want) << "got " << Escape(got) << ", want " << Escape(c.want);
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

TEST(HtmlToTextTest, Entities) {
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
      // Other names, other letter case, other numeric forms.
      {"&rsquo;", "?"},
      {"&#39;", "?"},
      {"&AMP;", "?"},
      {"&Nbsp;", "?"},
      {"&#0181;", "?"},
      {"&#xB5;", "?"},
      {"&;", "?"},
      {"a&bcdefghijkl;z", "a?z"},
      // A bare '&' drops everything up to the next ';', tags included.
      {"a & b <i>c</i>; d", "a ? d"},
      {"a &x<br>y; b", "a ? b"},
      {"a&x</html>y;b", "a?b"},
      // With no ';' after it the text ends.
      {"a &amp", "a ?"},
      {"a &nbsp", "a ?"},
      {"a&b<br>c", "a?"},
      // Inside a tag entities go with the tag.
      {"<a href='?a=1&amp;b=2'>t</a>", "t"},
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
  std::string many_short_styles;
  for (int i = 0; i < 100000; ++i) many_short_styles += "<style></style>x";
  std::string many_unknown_entities;
  for (int i = 0; i < 100000; ++i) many_unknown_entities += "&abcdefghij";
  many_unknown_entities += ";z";
  CheckAll({
      {many_styles, "a"},
      {many_ampersands, "a?"},
      {std::string(1000000, '<') + "x", ""},
      {std::string(1000000, '>') + "x", std::string(1000000, '>') + "x"},
      {many_short_styles, std::string(100000, 'x')},
      {many_unknown_entities, "?z"},
  });
}

// ---------------------------------------------------------------------------
// The scan against a plain step-by-step rendering of the same rules, on
// inputs built from fragments that stress the fast paths: runs longer than
// a vector, tags split across fragment boundaries, entities cut off.

// The reference knows only the entities the fragments can form.
int ReferenceEntity(std::string_view text, size_t* length) {
  static const struct {
    std::string_view name;
    unsigned char byte;
  } kKnown[] = {{"&amp;", '&'},  {"&lt;", '<'},      {"&gt;", '>'},
                {"&nbsp;", ' '}, {"&eacute;", 0xE9}, {"&#8364;", 0x80}};
  for (const auto& e : kKnown) {
    if (text.substr(0, e.name.size()) == e.name) {
      *length = e.name.size();
      return e.byte;
    }
  }
  return -1;
}

std::string ReferenceScan(std::string_view s) {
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
      size_t length = 0;
      const int byte = ReferenceEntity(s.substr(pos), &length);
      if (byte >= 0) {
        out += static_cast<char>(byte);
        pos += length - 1;
      } else if (s[pos] == '&') {
        out += '?';
        pos = s.find(';', pos);
        if (pos == std::string_view::npos) break;
      } else if (s[pos] != '\r' && s[pos] != '\n') {
        out += s[pos];
      }
    }
    if (s[pos] == '>' && counter > 0) --counter;
    if (at(step, "</html>")) break;
    ++pos;
  }
  const size_t first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// Text fragments use only letters no table name is made of, so the only
// entities that can form are the ones the reference knows.
const char* const kFragments[] = {
    "x",          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
    "word ",      "\xE9\x80",
    " ",          "\t",
    "\r\n",       "\n",
    "<",          ">",
    "&",          ";",
    "<br>",       "<BR>",
    "<p>",        "</p>",
    "<div>",      "<b>",
    "</b>",       "<span style=\"color:red;font-size:12px;margin:0 0 0 0\">",
    "<style>",    "</style>",
    "<style",     "</html>",
    "<!-- x -->", "&amp;",
    "&amp",       "&lt;",
    "&gt;",       "&nbsp;",
    "&eacute;",   "&#8364;",
    "&#8",        "&AMP;",
    "&bogus;",    "&xxxxxxxxxxxxxx;",
};
constexpr size_t kFragmentCount = sizeof(kFragments) / sizeof(kFragments[0]);

void CheckAgainstReference(const std::string& html) {
  const std::string got = HtmlToText(html);
  const std::string want = ReferenceScan(html);
  ASSERT_TRUE(got == want) << "html " << Escape(html) << ": got " << Escape(got) << ", want "
                           << Escape(want);
}

TEST(HtmlToTextTest, AllFragmentTriplesMatchReference) {
  for (size_t a = 0; a < kFragmentCount; ++a) {
    for (size_t b = 0; b < kFragmentCount; ++b) {
      for (size_t c = 0; c < kFragmentCount; ++c) {
        ASSERT_NO_FATAL_FAILURE(
            CheckAgainstReference(std::string(kFragments[a]) + kFragments[b] + kFragments[c]));
      }
    }
  }
}

TEST(HtmlToTextTest, RandomFragmentRunsMatchReference) {
  std::mt19937 random(20240521);
  std::uniform_int_distribution<size_t> pick(0, kFragmentCount - 1);
  std::uniform_int_distribution<int> count(4, 60);
  for (int i = 0; i < 20000; ++i) {
    std::string html;
    for (int n = count(random); n > 0; --n) html += kFragments[pick(random)];
    ASSERT_NO_FATAL_FAILURE(CheckAgainstReference(html));
  }
}

}  // namespace
}  // namespace inbound
