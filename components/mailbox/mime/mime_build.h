// Building one outgoing mail with GMime: From, To, an encoded Subject, the
// fax text as a plain-text part with an HTML alternative, and attachments
// with their names (RFC 2231 where needed), content types and encodings.
// An answer to a received mail (the notice to its sender) also carries
// In-Reply-To and References, and says it is automatic (RFC 3834).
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
  // An answer: the Message-ID it answers and the References it carries,
  // oldest first, each without its <>; empty for a mail that answers none.
  std::string in_reply_to;
  std::vector<std::string> references;
  // "auto-replied" for an automatic answer, written as Auto-Submitted with
  // "X-Auto-Response-Suppress: All" beside it (so that no out-of-office
  // reply answers it in turn); empty for a mail a person sent.
  std::string auto_submitted;
  // The text alone, as text/plain, without its HTML alternative.
  bool text_only = false;
};

// The "Address" setting, a bare address or "Name <address>", split into its
// display name and address. False when it holds no plain address.
bool ParseSenderSetting(std::string_view setting, std::string* name, std::string* address);

enum class LineEnds { kUnix, kCrLf };

// The whole mail as bytes, LF-terminated for a Maildir, CR LF for SMTP.
// Never fails for a mail whose addresses passed the checks above.
std::string BuildMail(const OutgoingMail& mail, LineEnds line_ends);

}  // namespace mailbox
