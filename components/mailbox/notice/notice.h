// The notice to the sender of a mail that went to badmail: why it went, in
// words its sender can act on; whether an automatic answer may go to it at
// all (RFC 3834); and the short mail itself. Pure functions: no I/O, no
// settings read, no clock.
//
// Where the words come from: the connector knows why it handed a mail over
// as corrupt (the parse result, the refusal of an S/MIME layer); for a mail
// the driver rejected it knows only which of the files it wrote the driver
// left behind (notifier.h).
#pragma once

#include <string>
#include <string_view>

#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/mime_read.h"

namespace mailbox {

// The domain of the gateway's Address setting, for the sender's hint at how
// to write a fax number; "" when Address holds no address.
//   "Fax Gateway <fax@example.com>" -> "example.com",  "" -> ""
std::string GatewayDomain(std::string_view address_setting);

// Why a mail handed over as corrupt went to badmail, in plain words.
// `refusal` is ReceivedMail::refusal; `domain` as GatewayDomain gives it.
//   kNoRecipient, "example.com" -> "no fax recipient was found in To or Cc: write the fax
//                                   number as NUMBER@example.com or Name <NUMBER@example.com>"
//   kNoRecipient, ""            -> "... as NUMBER@… or Name <NUMBER@…>" (the gateway's domain)
//   kTooLarge (MaxMailSize 32)  -> "the mail is larger than 32 MB"
//   kEncrypted, kUnverified     -> the refusal, written for the sender already:
//                                  "encrypted for a key this gateway does not hold",
//                                  "its signature is not verified: ..."
//   kNotAMail                   -> "it could not be read as a mail"
//   kOk                         -> ""
std::string RefusalReason(ParseResult result, const MailLimits& limits, std::string_view refusal,
                          std::string_view domain);

// Why a mail the driver rejected went to badmail: the file it could not
// take in, named as the driver was given it; the body by its own words;
// "" for a file the connector cannot tell.
//   "x.pdf", false -> "the file 'x.pdf' could not be taken in: the fax server could not store it"
//   "", true       -> "the text of the mail could not be taken in: the fax server could not
//                      convert it"
//   "", false      -> "a file of the mail could not be taken in by the fax server"
std::string LostFileReason(std::string_view name, bool body);

// The address a notice goes to: the return path when the mail has one (the
// sender as its last mail server saw it, RFC 3834 section 4), else the
// From address; "" for the null return path <> and for a mail that names
// no sender.
std::string NoticeRecipient(const MailHead& head);

// Why no notice may answer this mail, or "" when one may. Each rule alone
// stops it:
//   Auto-Submitted other than "no"  -> "it is itself automatic mail (Auto-Submitted: auto-replied)"
//   Precedence bulk, list or junk   -> "it was sent to many (Precedence: bulk)"
//   List-Id or another List-* field -> "it came through a mailing list"
//   Return-Path: <>                 -> "it has the null return path"
//   no sender at all                -> "it names no sender"
//   MAILER-DAEMON@ or postmaster@   -> "it comes from a mail system (MAILER-DAEMON@example.org)"
//     (as return path or From)
//   the gateway's own address       -> "it comes from this gateway"
//     (as return path or From; `gateway` is Address's plain address)
//   a sender no mail can be sent to -> "its sender's address cannot be written to"
// Addresses compare ignoring the case of ASCII letters.
std::string WhyNoNotice(const MailHead& head, std::string_view gateway);

// The notice: from the gateway (`from_name`, `from_address`) to `to`, its
// Subject "Fax not sent: " and the mail's own, a few lines of plain text
// (what became of the mail, its subject and date, `reason`), In-Reply-To
// and References to the mail's Message-ID, and Auto-Submitted: auto-replied.
OutgoingMail MakeNotice(const MailHead& head, const std::string& to, const std::string& reason,
                        const std::string& from_name, const std::string& from_address);

}  // namespace mailbox
