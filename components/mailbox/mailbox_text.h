// Small pure functions of the mailbox connector: the names it gives files,
// the texts it hands the driver and the lists it reads back. No I/O, no
// logging, no global state; each function's edge cases are shown below.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

// A received file name (Windows-1252 bytes) made safe to be one path
// component inside a comma-separated list the driver splits:
//   "Invoice, March.pdf"   -> "Invoice_ March.pdf"   (a comma would split the list)
//   "../../etc/passwd"     -> "_.._etc_passwd"      (no separator, no leading dot)
//   "C:\\Temp\\a.tif"      -> "C__Temp_a.tif"
//   " .hidden. "           -> "hidden"              (leading dots and blanks, trailing
//                                                    dots and blanks go, as Windows drops them)
//   "a\tb?.txt"            -> "a_b_.txt"            (controls and Windows-reserved characters)
//   "...."                 -> ""                    (the caller supplies a name then)
// A name longer than 150 bytes is cut, keeping an extension of up to 16 bytes.
std::string SafeFileName(std::string_view name);

// `name` made unique among `taken`, ignoring ASCII case as Windows names do,
// and added to it:  "a.pdf" -> "a.pdf", again -> "a-2.pdf", "A.PDF" -> "A-3.PDF";
// "README" -> "README", again -> "README-2"; ".pdf"-like names never reach here.
std::string UniqueName(std::string_view name, std::set<std::string>* taken);

// The extension (without dot) for a MIME type, "bin" when unknown:
//   "application/pdf" -> "pdf", "IMAGE/TIFF" -> "tif", "message/rfc822" -> "eml".
std::string ExtensionForType(std::string_view mime_type);
// The MIME type for a file name, by extension, "application/octet-stream" when
// unknown:  "scan.TIF" -> "image/tiff", "notes" -> "application/octet-stream".
std::string TypeForFileName(std::string_view name);

// A plain text body (UTF-8) as HTML for the driver's conversion: &, < and >
// escaped, "<br>" at the end of every line, the last one included; CR LF and
// LF both end a line, and a final line end adds no empty line:
//   "a < b\r\nc & d\n" -> "a &lt; b<br>\nc &amp; d<br>\n",   "" -> "".
std::string TextToHtml(std::string_view text);

// TextToHtml a piece at a time, for a body too large to hold: the outputs of
// Add for each piece, then of Finish, joined, are TextToHtml of the pieces
// joined, wherever they were cut ("a\r" then "\nb" -> "a" "<br>\nb" "<br>\n").
class TextToHtmlStream {
 public:
  std::string Add(std::string_view piece);
  // The end of the text; the stream is then ready for another.
  std::string Finish();

 private:
  bool cr_ = false;    // the last byte was a CR, which a LF would make part of the line end
  bool open_ = false;  // the line under way has begun and still owes its "<br>"
};

// The fax text of the outbound array (lines each followed by "<br>", nothing
// escaped) as the lines they are:  "a<br>b<br>" -> {"a", "b"},
// "a<br>b" -> {"a", "b"}, "" -> {}, "<br>" -> {""}.
std::vector<std::string> FaxTextLines(std::string_view text);
// The lines as HTML, each escaped and followed by "<br>" and a line end.
std::string LinesToHtml(const std::vector<std::string>& lines);
// The lines as plain text, each followed by "\n".
std::string LinesToText(const std::vector<std::string>& lines);

// A display name that keeps the driver's name and address lists aligned:
// commas, tabs, CR and LF become blanks.  "Smith, Bob (Acme)" -> "Smith  Bob (Acme)".
std::string ListSafeText(std::string_view text);

// Splits at every comma (platform::SplitCommas), except that an empty list
// has no pieces; pieces are kept as they are, empty ones included:
//   "a,b" -> {"a","b"},  "" -> {},  "a,,b" -> {"a","","b"},  "a," -> {"a",""}.
std::vector<std::string> SplitCommas(std::string_view text);

// An address the connector sends to: one at sign with text on both sides, no
// blanks, controls or the specials that would need quoting:
//   "5551234@fax.example.com" yes;  "@x", "a@", "a b@c", "<a@b>", "a@b@c" no.
bool IsPlainAddress(std::string_view address);

// A store's identifier as the connector hands it to the driver and takes it
// back: opaque, so any printable text of at most 1024 bytes; only empty
// text and control characters (which no line of a log or journal could
// carry) are refused. What it may name is the store's own business.
//   "1767225600.M1P2.host", "AAMk/abc+def=", "..", ".", "a b", "x:2,S", "a,b" yes;
//   "", "a\nb", "a\x7Fb", 1025 bytes no.
bool IsSafeMessageId(std::string_view id);

// The unique part of a Maildir file name, before its ":2,FLAGS" info:
//   "123.M1.host:2,S" -> "123.M1.host",  "123.M1.host" -> "123.M1.host".
std::string_view MaildirUniquePart(std::string_view file_name);

// The delivery time a Maildir name begins with (seconds, then a dot), -1 when
// it has none:  "1767225600.M1.host" -> 1767225600,  "abc" -> -1,  "12" -> -1.
int64_t MaildirDeliveryTime(std::string_view file_name);

// An identifier, any bytes at all, as one directory name that stays inside
// its folder: letters, digits, '.', '_' and '-' stay, every other byte and a
// leading dot become "=XX", so the mapping is one to one, the name is never
// ".", ".." or hidden, and it has no separator or comma:
//   "123.M1.host" -> "123.M1.host",  "a,b" -> "a=2Cb",  "" -> "=",
//   ".." -> "=2E.",  "a/../x" -> "a=2F..=2Fx",  "AAMk/abc+def=" -> "AAMk=2Fabc=2Bdef=3D".
// A name longer than kMaxIdDirectoryName keeps its first 128 bytes or fewer
// (never half an escape) and ends in "=_" and the identifier's SHA-256 in
// hexadecimal.
constexpr size_t kMaxIdDirectoryName = 200;
std::string DirectoryNameForId(std::string_view id);

// The fax priority word from the mail's headers (values as received, empty
// when absent): X-Fax-Priority when it is Urgent, Normal or Background in any
// case (given back in this spelling); else Importance high gives "Urgent" and
// low gives "Background"; else "Normal".
std::string FaxPriority(std::string_view x_fax_priority, std::string_view importance);

// What the connector trims from header values, settings and names (with
// platform::Trim): blanks, tabs, CR and LF.
inline constexpr std::string_view kBlanks = " \t\r\n";

// ASCII letters made lower case, every other byte kept:  "Text/HTML" -> "text/html".
std::string LowerAscii(std::string_view text);

}  // namespace mailbox
