// Splitting a recipient's display name into a name and an organisation.
#pragma once

#include <string>
#include <string_view>

namespace inbound {

// `text` is one entry of a mail's display-name list with the terminator "<"
// appended by the caller. White space is trimmed from both ends of `text`
// (after the terminator was appended, so blanks in front of it stay); the
// outputs themselves are not trimmed.
//
// The first of "<([{/~\" decides the reading:
//   "<"              the name is what precedes it; no organisation.
//   "(" "[" "{"      the organisation runs to the first of ")]}" anywhere in
//                    the text, less one backslash directly before it.
//   "\(" "\[" "\{"   the same, but a doubled backslash before the closing
//                    bracket stays whole.
//   "/" "~" "\"      the organisation runs to the first of "/~\@<" after it.
//
//   "John Smith<"             -> "John Smith",  ""
//   "John Smith (Acme Ltd)<"  -> "John Smith ", "Acme Ltd"
//   "Jane (Acme]<"            -> "Jane ",       "Acme"
//   "(Acme) John<"            -> "",            "Acme"
//   "Jane/Sales<"             -> "Jane",        "Sales"
//   "Jane ~ Sales/North<"     -> "Jane ",       " Sales"
//   "Jane\Sales<"             -> "Jane",        "Sales"
//   "Jane \(Acme\)<"          -> "Jane ",       "Acme"
//   "Jane \(Acme\\)<"         -> "Jane ",       "Acme\\"
//   "Jane (Acme\\)<"          -> "Jane ",       "Acme\"
//   "Jane/Acme@x.com<"        -> "Jane",        "Acme"
//   "jane@x.com<"             -> "jane@x.com",  ""
//   "  Jane  <"               -> "Jane  ",      ""
//
// A bracket with no closing bracket after it keeps only the name:
//   "Jane (Acme<"             -> "Jane ",       ""
//   "a) b (c)<"               -> "a) b ",       ""   (")" precedes "(")
//
// Text without the terminator is read as if the text ended in one:
//   "Jane"                    -> "Jane",        ""
//   "Jane/Sales"              -> "Jane",        "Sales"
//
// Both outputs are assigned on every call.
void ParseRecipientText(std::string_view text, std::string* name, std::string* organisation);

}  // namespace inbound
