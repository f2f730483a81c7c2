// Splitting a comma-separated list element of an inbound mail into pieces.
#pragma once

#include <string_view>
#include <vector>

namespace inbound {

struct ListPiece {
  std::string_view text;  // points into the element
  bool comma_follows;     // another piece follows this one
};

// Splits at every comma except one at the very front, which separates
// nothing. Each piece loses the comma in front of it and nothing else:
// blanks stay, since a name and a fax number are trimmed differently by
// their readers. Every element yields at least one piece, so a reader never
// has to tell "no list" from "an empty list".
//
//   ""        -> {"", no comma}
//   "a"       -> {"a", no comma}
//   "a,b"     -> {"a", comma} {"b", no comma}
//   " a, b"   -> {" a", comma} {" b", no comma}
//   "a,,b"    -> {"a", comma} {"", comma} {"b", no comma}
//   "a,"      -> {"a", comma} {"", no comma}
//   ",foo"    -> {"foo", no comma}
//   ",foo,"   -> {"foo", comma} {"", no comma}
//   ","       -> {"", no comma}
//   ",,"      -> {"", comma} {"", no comma}
std::vector<ListPiece> SplitList(std::string_view element);

}  // namespace inbound
