#include "components/mailbox/mime/mime_build.h"

#include <gmime/gmime.h>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/gobject_ptr.h"
#include "components/mailbox/mime/mime_read.h"
#include "platform/text.h"

namespace mailbox {
namespace {

GObjectPtr<GMimeObject> TextPart(const char* subtype, const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  g_mime_text_part_set_charset(part, "utf-8");
  g_mime_text_part_set_text(part, text.c_str());
  return GObjectPtr<GMimeObject>(GMIME_OBJECT(part));
}

GObjectPtr<GMimeObject> FilePart(const OutgoingFile& file) {
  std::string type = TypeForFileName(file.name);
  // A mail attached as a file is sent as it is, in base64; as message/rfc822
  // it could not be encoded at all.
  if (type.compare(0, 8, "message/") == 0) type = "application/octet-stream";
  const size_t slash = type.find('/');
  GMimePart* part =
      g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str());
  GObjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(file.data.data(), file.data.size()));
  GObjectPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  g_mime_part_set_filename(part, file.name.c_str());
  // Text stays readable where it can (quoted-printable or 7bit); everything
  // else is binary to a mail server.
  g_mime_part_set_content_encoding(
      part, type.compare(0, 5, "text/") == 0
                ? g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT)
                : GMIME_CONTENT_ENCODING_BASE64);
  return GObjectPtr<GMimeObject>(GMIME_OBJECT(part));
}

// A message id that may be written between <> as it is: printable ASCII
// without blanks or angle brackets, and short enough for one header line.
bool WritableId(const std::string& id) {
  if (id.empty() || id.size() > 250) return false;
  for (const char c : id) {
    if (c <= ' ' || c > '~' || c == '<' || c == '>') return false;
  }
  return true;
}

// What a reply carries (RFC 5322 3.6.4): the answered mail's References
// and its own id, the oldest ones dropped past a bound (the first kept, as
// the thread's root), so a long thread cannot make the header endless.
void SetReplyFields(GMimeObject* object, const OutgoingMail& mail) {
  if (!WritableId(mail.in_reply_to)) return;
  constexpr size_t kMostReferences = 20;
  std::vector<std::string> ids;
  for (const std::string& id : mail.references) {
    if (WritableId(id)) ids.push_back(id);
  }
  ids.push_back(mail.in_reply_to);
  if (ids.size() > kMostReferences) ids.erase(ids.begin() + 1, ids.end() - (kMostReferences - 1));
  std::string references;
  for (const std::string& id : ids) references += (references.empty() ? "<" : " <") + id + ">";
  g_mime_object_set_header(object, "In-Reply-To", ("<" + mail.in_reply_to + ">").c_str(), nullptr);
  g_mime_object_set_header(object, "References", references.c_str(), nullptr);
}

std::string DomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

// The message encoded for any mail server (7 bit) and written out.
std::string Written(GMimeMessage* message, LineEnds line_ends) {
  g_mime_object_encode(GMIME_OBJECT(message), GMIME_ENCODING_CONSTRAINT_7BIT);
  const GMimeFormatOptionsPtr options(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), line_ends == LineEnds::kCrLf
                                                              ? GMIME_NEWLINE_FORMAT_DOS
                                                              : GMIME_NEWLINE_FORMAT_UNIX);
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message), options.get(), out.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)
               : std::string();
}

}  // namespace

bool ParseSenderSetting(std::string_view setting, std::string* name, std::string* address) {
  InitMime();
  name->clear();
  address->clear();
  const std::string text(platform::Trim(setting, kBlanks));
  if (text.empty()) return false;
  GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  if (!list || internet_address_list_length(list.get()) != 1) return false;
  InternetAddress* first = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(first)) return false;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
  if (!addr || !IsPlainAddress(addr)) return false;
  *address = addr;
  if (const char* display = internet_address_get_name(first)) *name = display;
  return true;
}

std::string BuildMail(const OutgoingMail& mail, LineEnds line_ends) {
  InitMime();
  GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM,
                             mail.from_name.empty() ? nullptr : mail.from_name.c_str(),
                             mail.from_address.c_str());
  for (const std::string& to : mail.to) {
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, nullptr, to.c_str());
  }
  g_mime_message_set_subject(message.get(), mail.subject.c_str(), "utf-8");
  const GDateTimePtr now(g_date_time_new_now_local());
  g_mime_message_set_date(message.get(), now.get());
  GCharPtr id(g_mime_utils_generate_message_id(DomainOf(mail.from_address).c_str()));
  g_mime_message_set_message_id(message.get(), id.get());

  SetReplyFields(GMIME_OBJECT(message.get()), mail);
  if (!mail.auto_submitted.empty()) {
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "Auto-Submitted",
                             mail.auto_submitted.c_str(), nullptr);
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "X-Auto-Response-Suppress", "All",
                             nullptr);
  }

  GObjectPtr<GMimeObject> plain = TextPart("plain", LinesToText(mail.lines));
  if (mail.text_only && mail.files.empty()) {
    g_mime_message_set_mime_part(message.get(), plain.get());
    return Written(message.get(), line_ends);
  }
  GObjectPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  // The page names no character set of its own: the part's, which GMime
  // picks for the text, is the one that counts.
  GObjectPtr<GMimeObject> html = TextPart(
      "html", "<!DOCTYPE html>\n<html><body>\n" + LinesToHtml(mail.lines) + "</body></html>\n");
  g_mime_multipart_add(alternative.get(), plain.get());
  g_mime_multipart_add(alternative.get(), html.get());

  if (mail.files.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
  } else {
    GObjectPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
    for (const OutgoingFile& file : mail.files) {
      GObjectPtr<GMimeObject> part = FilePart(file);
      g_mime_multipart_add(mixed.get(), part.get());
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }
  return Written(message.get(), line_ends);
}

}  // namespace mailbox
