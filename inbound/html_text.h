// Turning an HTML mail body into plain 8-bit text.
#pragma once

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
// The entities of a fixed table of 110 (names and "&#NNN;" forms, matched
// with their letter case) become single Windows-1252 bytes; "&nbsp;" becomes
// a plain blank. Any other '&' becomes '?' and everything up to the next ';'
// is dropped, tags included; with no ';' after it the text ends there.
// Entities inside tags are dropped with the tag. The result is trimmed of
// blanks, tabs, CR, LF, VT and FF at both ends.
//
//   "<p>One</p><p>Two</p>"                  -> "One\r\nTwo"
//   "a<BR>b", "a\r\nb"                      -> "ab"
//   "a<pre>b"                               -> "a\r\nb"
//   "&lt;b&gt; &amp; &eacute;"              -> "<b> & \xE9"
//   "&nbsp;word&nbsp;"                      -> "word"
//   "&rsquo; &#39; &AMP;"                   -> "? ? ?"
//   "a & b <i>c</i>; d"                     -> "a ? d"
//   "a &amp"                                -> "a ?"
//   "<style>p{}</style>Hi"                  -> "Hi"
//   "<style>x</style><style>y</style>z"     -> "yz"   (second block read as tags)
//   "a<style>x"                             -> "a"
//   "Hi</html>more"                         -> "Hi"
//   "1 > 0"                                 -> "1 > 0"
//   "<b>  </b>"                             -> ""
std::string HtmlToText(std::string_view html);

}  // namespace inbound
