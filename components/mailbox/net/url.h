// URLs as libcurl's URL API reads them, so that every URL the component
// takes from the settings or from a server (the IMAP Inbox, SmtpUrl,
// GraphUrl and Graph's paging links, the token endpoint) is read one way,
// the way libcurl will read it when it connects.
//
//   ParseUrl("imaps://Mail.Example:993/F%C3%A4x")  -> scheme "imaps", host "Mail.Example",
//       port "993", path "/F%C3%A4x" (still encoded), no query, no fragment
//   ParseUrl("imaps://fax@host/INBOX")             -> user "fax"
//   ParseUrl("https://h/v1.0?$top=2")              -> path "/v1.0", query "$top=2"
//   ParseUrl("imaps://host/Fax & Fehler")          -> path "/Fax & Fehler" (blanks are kept)
//   ParseUrl("no url"), ParseUrl("imap://h:99999/") -> false
// Percent-encoding and decoding are libcurl's too:
//   PercentDecode("F%C3%A4x%09") -> "Fäx\t" (any byte, NUL included);
//   PercentEncode("a b/c")       -> "a%20b%2Fc" (all but letters, digits and "-._~").
#pragma once

#include <string>
#include <string_view>

namespace mailbox {

struct Url {
  std::string scheme;  // lower case
  std::string user, password;
  std::string host;  // as written; an IPv6 address in brackets
  std::string port;  // empty when the URL names none
  std::string path;  // percent-encoded as written; "/" when the URL has none
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
};

// False when libcurl does not take `text` as an absolute URL with a host.
bool ParseUrl(std::string_view text, Url* url);

// "scheme://host:port" with the host in lower case and the scheme's own
// port written out, so that two spellings of one server compare equal:
// "HTTPS://Graph.Example/v1.0" and "https://graph.example:443/x" give
// "https://graph.example:443". Empty for a text that is no URL.
std::string OriginOf(std::string_view text);

std::string PercentDecode(std::string_view text);
std::string PercentEncode(std::string_view text);

}  // namespace mailbox
