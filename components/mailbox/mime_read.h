// Reading one received mail with GMime: its people, subject, fax headers,
// body and files, every text decoded to UTF-8 (encoded words, RFC 2231 file
// names, the parts' transfer encodings and character sets).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

// GMime's one-time set-up; safe to call from any thread, any number of times.
void InitMime();

struct Person {
  std::string name;     // display name, decoded; empty when the mail gives none
  std::string address;  // addr-spec
};

struct ReceivedFile {
  std::string name;       // decoded file name as the mail gives it; may be empty
  std::string mime_type;  // lower case, e.g. "application/pdf"
  std::string data;       // decoded content
};

struct ReceivedMail {
  Person from;  // the first mailbox of From
  std::string subject;
  std::vector<Person> recipients;  // To, then Cc, groups flattened
  // Header values, decoded; empty when absent. Letterhead and cover sheet
  // tell absent from empty.
  std::string fax_priority, importance, send_time, note;
  bool has_letterhead = false, has_cover_sheet = false;
  std::string letterhead, cover_sheet;
  // The first inline text/html and text/plain parts.
  bool has_html = false, has_text = false;
  std::string html, text;
  // Every other part that carries content: attachments, inline files,
  // forwarded mail. Signatures and the images embedded in an HTML body
  // (the non-root parts of multipart/related that are not attachments) are
  // left out.
  std::vector<ReceivedFile> files;
};

enum class ParseResult {
  kOk,
  kNotAMail,     // GMime found no header block in the bytes
  kNoRecipient,  // a mail, but no address in To or Cc
};

// *mail is filled for kOk; it may be partly filled otherwise.
ParseResult ParseMail(std::string_view bytes, ReceivedMail* mail);

}  // namespace mailbox
