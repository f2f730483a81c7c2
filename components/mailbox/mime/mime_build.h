// Building one outgoing mail with GMime: From, To, an encoded Subject, the
// fax text as a plain-text part with an HTML alternative, and attachments
// with their names (RFC 2231 where needed), content types and encodings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

struct OutgoingFile {
  std::string name;  // UTF-8, shown to the recipient
  std::string data;
};

struct OutgoingMail {
  std::string from_name, from_address;  // from ParseSenderSetting
  std::vector<std::string> to;          // plain addresses (IsPlainAddress)
  std::string subject;                  // UTF-8
  std::vector<std::string> lines;       // the fax text, UTF-8
  std::vector<OutgoingFile> files;
};

// The "Address" setting, a bare address or "Name <address>", split into its
// display name and address. False when it holds no plain address.
bool ParseSenderSetting(std::string_view setting, std::string* name, std::string* address);

enum class LineEnds { kUnix, kCrLf };

// The whole mail as bytes, LF-terminated for a Maildir, CR LF for SMTP.
// Never fails for a mail whose addresses passed the checks above.
std::string BuildMail(const OutgoingMail& mail, LineEnds line_ends);

}  // namespace mailbox
