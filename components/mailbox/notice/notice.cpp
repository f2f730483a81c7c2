#include "components/mailbox/notice/notice.h"

#include "components/mailbox/mailbox_text.h"
#include "platform/text.h"

namespace mailbox {
namespace {

// A header's text as one short line of the notice: control characters and
// runs of blanks become one blank, and a long text is cut between
// characters and ends in "...".
std::string OneLine(std::string_view text, size_t most = 200) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() <= most) return out;
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "...";
}

// The first word of a field's value, lower case: "Auto-Replied; x=1" -> "auto-replied".
std::string Keyword(std::string_view value) {
  value = platform::Trim(value, kBlanks);
  const size_t end = value.find_first_of("; \t(");
  return LowerAscii(value.substr(0, end));
}

std::string LocalPart(std::string_view address) {
  const size_t at = address.rfind('@');
  return LowerAscii(at == std::string_view::npos ? address : address.substr(0, at));
}

bool SameAddress(std::string_view a, std::string_view b) {
  return !a.empty() && LowerAscii(a) == LowerAscii(b);
}

// What in the head marks the mail as automatic or sent to many, or "".
std::string WhyBulk(const MailHead& head) {
  const std::string submitted = Keyword(head.auto_submitted);
  if (!submitted.empty() && submitted != "no") {
    return "it is itself automatic mail (Auto-Submitted: " + OneLine(head.auto_submitted, 60) + ")";
  }
  const std::string precedence = Keyword(head.precedence);
  if (precedence == "bulk" || precedence == "list" || precedence == "junk") {
    return "it was sent to many (Precedence: " + precedence + ")";
  }
  if (head.list) return "it came through a mailing list";
  return {};
}

// Which sender, as return path or From, is a mail system or this gateway
// itself rather than a person; "" when neither is.
std::string WhyNoPersonSent(const MailHead& head, std::string_view gateway) {
  for (const std::string& sender : {head.return_path, head.from.address}) {
    const std::string local = LocalPart(sender);
    if (!sender.empty() && (local == "mailer-daemon" || local == "postmaster")) {
      return "it comes from a mail system (" + OneLine(sender, 100) + ")";
    }
    if (SameAddress(sender, gateway)) return "it comes from this gateway";
  }
  return {};
}

}  // namespace

std::string GatewayDomain(std::string_view address_setting) {
  std::string name, address;
  if (!ParseSenderSetting(address_setting, &name, &address)) return {};
  return address.substr(address.rfind('@') + 1);
}

std::string RefusalReason(ParseResult result, const MailLimits& limits, std::string_view refusal,
                          std::string_view domain) {
  const std::string at = "NUMBER@" + (domain.empty() ? std::string("…") : std::string(domain));
  switch (result) {
    case ParseResult::kOk:
      return {};
    case ParseResult::kNotAMail:
      return "it could not be read as a mail";
    case ParseResult::kNoRecipient:
      return "no fax recipient was found in To or Cc: write the fax number as " + at +
             " or Name <" + at + ">";
    case ParseResult::kTooLarge:
      return "the mail is larger than " + std::to_string(limits.max_bytes >> 20) + " MB";
    case ParseResult::kTooDeep:
      return "the mail's parts are nested deeper than " + std::to_string(limits.max_depth) +
             " levels";
    case ParseResult::kTooManyParts:
      return "the mail has more than " + std::to_string(limits.max_parts) + " parts";
    case ParseResult::kEncrypted:
      return refusal.empty() ? "encrypted for a key this gateway does not hold"
                             : std::string(refusal);
    case ParseResult::kUnverified:
      return refusal.empty() ? "this gateway takes only mail whose signature verifies"
                             : std::string(refusal);
  }
  return {};
}

std::string LostFileReason(std::string_view name, bool body) {
  if (body)
    return "the text of the mail could not be taken in: the fax server could not convert it";
  if (name.empty()) return "a file of the mail could not be taken in by the fax server";
  return "the file '" + OneLine(name) +
         "' could not be taken in: the fax server could not store it";
}

std::string NoticeRecipient(const MailHead& head) {
  return head.has_return_path ? head.return_path : head.from.address;
}

std::string WhyNoNotice(const MailHead& head, std::string_view gateway) {
  std::string why = WhyBulk(head);
  if (!why.empty()) return why;
  if (head.has_return_path && head.return_path.empty()) return "it has the null return path";
  const std::string to = NoticeRecipient(head);
  if (to.empty()) return "it names no sender";
  why = WhyNoPersonSent(head, gateway);
  if (!why.empty()) return why;
  if (!IsPlainAddress(to)) return "its sender's address cannot be written to";
  return {};
}

OutgoingMail MakeNotice(const MailHead& head, const std::string& to, const std::string& reason,
                        const std::string& from_name, const std::string& from_address) {
  OutgoingMail mail;
  mail.from_name = from_name;
  mail.from_address = from_address;
  mail.to = {to};
  const std::string subject = OneLine(head.subject);
  mail.subject = subject.empty() ? "Fax not sent" : "Fax not sent: " + subject;
  std::string why = OneLine(reason, 1000);
  while (!why.empty() && why.back() == '.') why.pop_back();
  mail.lines = {
      "Your mail could not be sent as a fax.",
      "",
      "Subject: " + (subject.empty() ? std::string("(none)") : subject),
      "Date: " + (head.date.empty() ? std::string("(none)") : OneLine(head.date)),
      "",
      "Why: " + why + ".",
      "",
      "The mail has been set aside and will not be faxed. Please send it again once this is "
      "put right.",
      "",
      "This is an automatic answer of the fax gateway.",
  };
  mail.in_reply_to = head.message_id;
  mail.references = head.references;
  mail.auto_submitted = "auto-replied";
  mail.text_only = true;
  return mail;
}

}  // namespace mailbox
