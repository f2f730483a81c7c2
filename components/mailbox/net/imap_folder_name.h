// IMAP folder names between the settings and the wire. An administrator
// writes a folder's name in plain UTF-8, as a mail client shows it; on the
// wire IMAP names folders in modified UTF-7 (RFC 3501, 5.1.3): printable
// ASCII stands for itself, except '&', which is written "&-"; anything else
// is its UTF-16 in base64 (with ',' for '/') between '&' and '-'. The
// hierarchy separator ('/' or '.', the server's choice) is printable ASCII,
// so a whole path is encoded at once and its separators stay as written.
// Pure functions: no I/O, no logging, no global state.
//
//   EncodeFolderName("INBOX")                      -> "INBOX"
//   EncodeFolderName("Fax & Fehler")               -> "Fax &- Fehler"
//   EncodeFolderName("Échecs")                     -> "&AMk-checs"
//   EncodeFolderName("Fehlgeschlagen/Überprüfung") -> "Fehlgeschlagen/&ANw-berpr&APw-fung"
//   EncodeFolderName("~peter/mail/台北/日本語")     -> "~peter/mail/&U,BTFw-/&ZeVnLIqe-"
//   EncodeFolderName("É-")                         -> "&AMk--"  (the run's '-', then '-')
//   EncodeFolderName("\xC3")                       -> false: not UTF-8
//
// UTF-8 is taken strictly: an overlong form, a surrogate (U+D800 to
// U+DFFF), a code point past U+10FFFF or a cut sequence is no text.
//
// Decoding is as strict: it accepts only what EncodeFolderName writes, so a
// name on the wire decodes to one text, and that text encodes back to the
// same name.
//   DecodeFolderName("&AMk-checs")  -> "Échecs"
//   DecodeFolderName("&-")          -> "&"
//   DecodeFolderName("&AMk")        -> false: no '-' ends the base64
//   DecodeFolderName("&AMk.-")      -> false: '.' is no base64 letter
//   DecodeFolderName("&AEE-")       -> false: "A" must stand for itself
//   DecodeFolderName("&AMk-&AOk-")  -> false: two runs back to back are written as one
//   DecodeFolderName("&AMl-")       -> false: the bits left over are not zero
//   DecodeFolderName("&AMkA-")      -> false: a letter more than the bits need
//   DecodeFolderName("&2D0-")       -> false: half a surrogate pair
//   DecodeFolderName("caf\xC3\xA9") -> false: 8-bit bytes are never on the wire
//   DecodeFolderName("a\tb")        -> false: a control character is never written as is
#pragma once

#include <string>
#include <string_view>

namespace mailbox {

// `utf8` in modified UTF-7 into *mutf7; false (and *mutf7 unspecified) when
// `utf8` is not UTF-8.
bool EncodeFolderName(std::string_view utf8, std::string* mutf7);

// A name in modified UTF-7 as UTF-8 into *utf8; false (and *utf8
// unspecified) for anything EncodeFolderName would not have written.
bool DecodeFolderName(std::string_view mutf7, std::string* utf8);

// Whether a folder name from the settings can be used: false with the
// reason in *why (to follow the name in a message) when it is empty, is no
// UTF-8, or holds a control character (U+0000 to U+001F, U+007F to U+009F),
// which no mail client shows and a copied name brings along unseen:
//   ""          -> "is empty"
//   "Bad\tmail" -> "holds a control character (U+0009)"
//   "\xE9checs" -> "is not UTF-8 text (write the name in UTF-8)"
bool UsableFolderName(std::string_view utf8, std::string* why);

}  // namespace mailbox
