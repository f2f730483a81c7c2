// Turning an HTML mail body into plain 8-bit text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace inbound {

// One pass over the bytes with a count of open angle brackets; text is kept
// only while no bracket is open. This is not an HTML parser: it knows
// nothing of comments, scripts, attributes or encodings, and bytes above
// 0x7F pass through one by one. The caller cuts the body at its first NUL.
//
// Line breaks (CR LF) come only from "<br", "<p" and "<div", written in
// small letters, wherever they stand, even inside another tag; so "<pre"
// and "<param" break a line too. Line ends in the source are dropped.
// "<style" skips to the byte behind the next "</style>"; that byte is not
// itself looked at for "<br", "<p", "<div" or "<style". A "<style" that is
// never closed ends the text. "</html>" ends the text. A '>' with no
// bracket open is kept as text.
//
// A character reference is an '&' followed by a name of ASCII letters and
// digits, by '#' and decimal digits, or by "#x" and hex digits, then ';',
// with at most 32 bytes between the '&' and the ';'. A reference becomes
// one Windows-1252 byte: the entries of the driver's own table of 110 keep
// the bytes they have always had ("&nbsp;" is a plain blank); any other
// name HTML defines, and any number, gives its character's byte where the
// code page has one, else '?'; a name HTML does not define gives '?'.
// Names are matched with their letter case. An '&' that starts no
// reference is plain text. References inside tags are dropped with the tag.
// The result is trimmed of blanks, tabs, CR, LF, VT and FF at both ends.
//
//   "<p>One</p><p>Two</p>"                  -> "One\r\nTwo"
//   "a<BR>b", "a\r\nb"                      -> "ab"
//   "a<pre>b"                               -> "a\r\nb"
//   "&lt;b&gt; &amp; &eacute;"              -> "<b> & \xE9"
//   "&nbsp;word&nbsp;"                      -> "word"
//   "&rsquo;&#39;&#x2019;&AMP;&euro;"       -> "\x92'\x92&\x80"
//   "&#x3B1; &bogus;"                       -> "? ?"
//   "Fish & Chips", "a &amp", "&#12a;"      -> unchanged
//   "<style>p{}</style>Hi"                  -> "Hi"
//   "<style>x</style><style>y</style>z"     -> "yz"   (second block read as tags)
//   "a<style>x"                             -> "a"
//   "Hi</html>more"                         -> "Hi"
//   "1 > 0"                                 -> "1 > 0"
//   "<b>  </b>"                             -> ""
std::string HtmlToText(std::string_view html);

// The same scan over a body that arrives in pieces, for bodies too large to
// hold. The text comes out untrimmed; trimming is the caller's.
//
//   HtmlScan scan;
//   std::string text;
//   // piece: the bytes the last call left unused, then new ones
//   size_t used = scan.Scan(piece, at_end, &text);
//
// Fed the body in any pieces, the texts appended, trimmed, equal
// HtmlToText of the whole.
class HtmlScan {
 public:
  // At most this many bytes of a piece are left unused when it is not the
  // last: a tag's first bytes, a reference, the tail of a style block.
  static constexpr size_t kMaxUnused = 40;

  // Scans what of `piece` can be decided without the bytes behind it (all
  // of it when `last`) and appends its text to *text. Returns how many
  // bytes from the front of `piece` were used; the caller passes the rest
  // again in front of the next piece. Once ended() the text is complete and
  // every piece is used without being read.
  size_t Scan(std::string_view piece, bool last, std::string* text);

  // "</html>" was met, or the body ended inside a style block.
  bool ended() const { return ended_; }

 private:
  template <bool last>
  size_t ScanPiece(std::string_view piece, std::string* text);

  size_t open_brackets_ = 0;
  bool in_style_ = false;     // searching for "</style>"
  bool after_style_ = false;  // the next piece begins right behind a style block
  bool ended_ = false;
};

}  // namespace inbound
