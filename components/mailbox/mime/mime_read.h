// Reading one received mail with GMime: its people, subject, fax headers,
// body and files, every text decoded to UTF-8 (encoded words, RFC 2231 file
// names, the parts' transfer encodings and character sets).
//
// A mail read from its file keeps its files' content and its body text in
// the file: each is decoded straight into its own file when written out, so
// a mail with a huge attachment or body never has it whole in memory. What
// is unwrapped on the way is held in memory, within the mail's size limit:
// the content of an S/MIME signature or encryption (smime.h) and what
// Outlook's winmail.dat holds (tnef.h).
//
// Mail as clients send it:
//   multipart/signed (S/MIME)       its content; smime.p7s left out, the signature checked
//   application/pkcs7-mime, signed the content inside, as if sent plain; the signature checked
//   application/pkcs7-mime, encrypted  decrypted with the gateway's key and read as
//                                   above, or refused (kEncrypted)
//   application/ms-tnef (winmail.dat)  its files and body; kept as a file when unreadable
//   multipart/alternative           one rendering: HTML, else plain text (the plain
//                                   text beside HTML kept as the body to fall back
//                                   on); never text/calendar, text/enriched and
//                                   their like, as body or file
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/mime/smime.h"
#include "platform/files.h"

namespace mailbox {

// GMime's one-time set-up; safe to call from any thread, any number of times.
void InitMime();

struct Person {
  std::string name;     // display name, decoded; empty when the mail gives none
  std::string address;  // addr-spec
};

// Where a file's content waits in a mail read from its file.
class PartContent;

struct ReceivedFile {
  std::string name;       // decoded file name as the mail gives it; may be empty
  std::string mime_type;  // lower case, e.g. "application/pdf"
  std::string data;       // decoded content, for a mail read from memory
  std::shared_ptr<const PartContent> content;  // for a mail read from its file
};

// Writes the file's decoded content at the end of `out`, from memory or
// streamed from the mail's file (which must still be open), through the
// platform's file calls. The bytes written, -1 on failure.
int64_t WriteFileContent(const ReceivedFile& file, platform::File* out);

// What an answer to a mail needs of its header block, and what says that
// no automatic answer may go to it (RFC 3834). Values decoded, trimmed and
// unfolded as GMime gives them; empty when the field is absent.
//   Return-Path: <a@example.org>  -> has_return_path, return_path "a@example.org"
//   Return-Path: <>               -> has_return_path, return_path ""  (the null path)
//   References: <a@x> <b@y>       -> references {"a@x", "b@y"}
struct MailHead {
  bool read = false;  // a header block was found
  Person from;        // the first mailbox of From
  bool has_return_path = false;
  std::string return_path;
  std::string subject;
  std::string date;        // as written
  std::string message_id;  // without its <>
  std::vector<std::string> references;
  std::string auto_submitted, precedence;
  bool list = false;  // List-Id, or another List-* field of RFC 2369
};

struct ReceivedMail {
  // The header block, read whatever the result (as far as GMime found one).
  MailHead head;
  Person from;  // the first mailbox of From
  std::string subject;
  std::vector<Person> recipients;  // To, then Cc, groups flattened
  // Header values, decoded; empty when absent. Letterhead and cover sheet
  // tell absent from empty.
  std::string fax_priority, importance, send_time, note;
  bool has_letterhead = false, has_cover_sheet = false;
  std::string letterhead, cover_sheet;
  // The first inline text/html and text/plain parts, in UTF-8. A mail read
  // from its file leaves `html` and `text` empty and its bodies in the file
  // (html_content, text_content), read with ReadBody while the file is open.
  bool has_html = false, has_text = false;
  std::string html, text;
  std::shared_ptr<const PartContent> html_content, text_content;
  // Every other part that carries content: attachments, inline files,
  // forwarded mail, the files of a winmail.dat. Signatures, the images
  // embedded in an HTML body (the non-root parts of multipart/related that
  // are not attachments) and the alternatives not taken are left out.
  std::vector<ReceivedFile> files;

  // What the trace log is to tell of how the mail was read. The S/MIME
  // signatures met, outermost first (detached and opaque alike).
  std::vector<SignatureCheck> signatures;
  // One line each, e.g. "decrypted with the gateway's key (SmimeKeyFile)",
  // "winmail.dat cannot be unpacked: a checksum in it does not match (the
  // file is damaged); it is kept as a file".
  std::vector<std::string> notes;
  // Why the mail cannot be taken in, in words its sender can read, for
  // kEncrypted ("encrypted for a key this gateway does not hold") and
  // kUnverified ("its signature is not verified: ..."); empty otherwise.
  std::string refusal;
};

// Takes a piece of text; false stops the reading.
using TextSink = std::function<bool(std::string_view)>;

enum class Body { kHtml, kText };

// Gives the body's text in UTF-8 to `sink` a piece at a time, each piece
// whole characters: from memory, or decoded from the mail's file (which must
// still be open) in the character set ParseMail would have chosen. Nothing
// for a mail without that body. False when the file cannot be read or the
// sink stopped.
bool ReadBody(const ReceivedMail& mail, Body which, const TextSink& sink);

enum class ParseResult {
  kOk,
  kNotAMail,      // GMime found no header block in the bytes
  kNoRecipient,   // a mail, but no address in To or Cc (the connector counts the
                  // gateway's own address as none)
  kTooLarge,      // beyond MailLimits::max_bytes
  kTooDeep,       // multiparts and attached mail nested beyond max_depth
  kTooManyParts,  // more than max_parts parts
  kEncrypted,     // S/MIME encrypted, and the gateway cannot decrypt it (see refusal)
  kUnverified,    // SmimeOptions::require_verified, and no signature of its sender verifies
};

// What a received mail may be at the most, so that hostile mail costs
// bounded time and memory. What is unwrapped or unpacked counts too: the
// parts inside an S/MIME layer or a winmail.dat (each of its files one
// part) and their depth; the bytes that come out of them (decrypted or
// signed content, files and bodies unpacked) together within max_bytes.
struct MailLimits {
  int64_t max_bytes = int64_t{512} << 20;
  int max_depth = 20;
  int max_parts = 1000;
};

// The line that explains a result other than kOk, e.g. "has more than 1000
// MIME parts (MaxMimeParts)".
std::string ParseProblem(ParseResult result, const MailLimits& limits);
// The same, with the mail's refusal after it when it has one: "is
// encrypted and cannot be taken in: encrypted for a key this gateway does
// not hold".
std::string ParseProblem(ParseResult result, const MailLimits& limits, const ReceivedMail& mail);

// *mail is filled for kOk; it may be partly filled otherwise. The files'
// content is in `data`.
ParseResult ParseMail(std::string_view bytes, ReceivedMail* mail,
                      const MailLimits& limits = MailLimits(),
                      const SmimeOptions& smime = SmimeOptions());

// The head of a mail from its bytes, of which the header block is all that
// counts (the rest may be cut off). False when GMime finds no header block
// (ParseMail's kNotAMail).
bool ReadMailHead(std::string_view bytes, MailHead* head);
// The same from an open mail file, reading no more than its header block
// (and at most a mebibyte).
bool ReadMailHeadFile(const platform::File& file, MailHead* head);

// The same for the mail in an open file, read from its start. The files'
// content stays in the file (`content`) until written out with
// WriteFileContent, while `file` is still open.
ParseResult ParseMailFile(const platform::File& file, const MailLimits& limits, ReceivedMail* mail,
                          const SmimeOptions& smime = SmimeOptions());

}  // namespace mailbox
