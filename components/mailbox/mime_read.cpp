#include "components/mailbox/mime_read.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "components/mailbox/gobject_ptr.h"
#include "components/mailbox/mailbox_text.h"
#include "platform/text.h"

namespace mailbox {
namespace {

// Set up once and kept for the life of the process, like GMime itself: the
// component library is never unloaded.
GMimeParserOptions* g_parser_options = nullptr;

std::string OrEmpty(const char* text) { return text ? text : ""; }

std::string Lower(const char* text) { return LowerAscii(OrEmpty(text)); }

std::string Convert(std::string_view bytes, const char* from) {
  gsize written = 0;
  GError* error = nullptr;
  GCharPtr out(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr,
                         &written, &error));
  const GErrorPtr owned_error(error);
  return out ? std::string(out.get(), written) : std::string();
}

// Text of a part in UTF-8. The declared character set is trusted when iconv
// knows it and the bytes fit it; mail that declares none, or declares one
// its bytes do not fit (8-bit text labelled us-ascii is common), is read
// as UTF-8 when it is valid UTF-8 and as Windows-1252 otherwise.
std::string TextToUtf8(std::string_view bytes, const char* charset) {
  const std::string declared = Lower(charset);
  if (!declared.empty() && declared != "utf-8" && declared != "us-ascii" && declared != "ascii") {
    const char* iconv_name = g_mime_charset_iconv_name(charset);
    if (bytes.empty()) return {};
    std::string converted = Convert(bytes, iconv_name ? iconv_name : charset);
    if (!converted.empty()) return converted;
  }
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
    return std::string(bytes);
  }
  if (declared != "utf-8") {
    std::string converted = Convert(bytes, "WINDOWS-1252");
    if (!converted.empty()) return converted;
  }
  GCharPtr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return OrEmpty(valid.get());
}

std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)
               : std::string();
}

// A display name as a reader shows it: a header folded inside an encoded
// name keeps its line break and tab in GMime's decoded text, so every run of
// blanks, tabs and line breaks becomes one blank.
std::string DisplayName(const char* name) {
  std::string out;
  bool blank = false;
  for (const char* p = name ? name : ""; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += *p;
  }
  return out;
}

}  // namespace

// A part of a parsed mail, kept alive (and with it the stream it was read
// from) until its content is written out.
class PartContent {
 public:
  explicit PartContent(GMimeObject* object) : object_(GMIME_OBJECT(g_object_ref(object))) {}

  // Decoded into `out` a piece at a time; the bytes written, -1 on failure.
  int64_t WriteTo(platform::File* out) const {
    if (GMIME_IS_MESSAGE_PART(object_.get())) {
      // An attached mail is written out whole as GMime serialises it.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_.get()));
      if (!inner) return 0;
      GObjectPtr<GMimeStream> to(g_mime_stream_fs_new(out->fd()));
      g_mime_stream_fs_set_owner(GMIME_STREAM_FS(to.get()), FALSE);
      const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, to.get());
      return n < 0 || g_mime_stream_flush(to.get()) != 0 ? -1 : static_cast<int64_t>(n);
    }
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object_.get()));
    if (!wrapper) return 0;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper);
    if (!raw || g_mime_stream_reset(raw) != 0) return -1;
    GObjectPtr<GMimeStream> decoded(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
      GObjectPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
    }
    std::vector<char> buffer(1 << 16);
    int64_t total = 0;
    for (;;) {
      const ssize_t n = g_mime_stream_read(decoded.get(), buffer.data(), buffer.size());
      if (n < 0) return -1;
      if (n == 0) {
        if (g_mime_stream_eos(decoded.get())) break;
        continue;
      }
      if (!out->Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) return -1;
      total += n;
    }
    return total;
  }

  // The decoded content in memory, for a mail read from memory.
  std::string Read() const {
    if (GMIME_IS_MESSAGE_PART(object_.get())) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_.get()));
      if (!inner) return {};
      GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
      return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)
                   : std::string();
    }
    return DecodedContent(GMIME_PART(object_.get()));
  }

 private:
  GObjectPtr<GMimeObject> object_;
};

namespace {

void AddPeople(InternetAddressList* list, std::vector<Person>* people) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AddPeople(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), people);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (!addr || !*addr) continue;
      people->push_back({DisplayName(internet_address_get_name(address)), addr});
    }
  }
}

// The bytes of one encoded word's payload.
std::string EncodedWordBytes(char encoding, std::string_view payload) {
  std::string bytes;
  if (encoding == 'B') {
    const std::string text(payload);
    gsize length = 0;
    GCharPtr decoded(reinterpret_cast<char*>(g_base64_decode(text.c_str(), &length)));
    if (decoded) bytes.assign(decoded.get(), length);
    return bytes;
  }
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      bytes += ' ';
    } else if (c == '=' && i + 2 < payload.size() && g_ascii_isxdigit(payload[i + 1]) &&
               g_ascii_isxdigit(payload[i + 2])) {
      bytes += static_cast<char>(g_ascii_xdigit_value(payload[i + 1]) * 16 +
                                 g_ascii_xdigit_value(payload[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// One encoded word at the start of `text`: its character set, encoding
// (upper case), payload and length; false when `text` starts with none.
struct EncodedWord {
  std::string_view charset, payload;
  char encoding = 0;
  size_t length = 0;
};
bool ReadEncodedWord(std::string_view text, EncodedWord* word) {
  if (text.compare(0, 2, "=?") != 0) return false;
  const size_t mark = text.find('?', 2);
  if (mark == std::string_view::npos || mark + 3 > text.size() || text[mark + 2] != '?') {
    return false;
  }
  const size_t end = text.find("?=", mark + 3);
  if (end == std::string_view::npos) return false;
  word->charset = text.substr(2, mark - 2);
  word->encoding = g_ascii_toupper(text[mark + 1]);
  word->payload = text.substr(mark + 3, end - mark - 3);
  word->length = end + 2;
  return !word->charset.empty() && (word->encoding == 'B' || word->encoding == 'Q') &&
         word->payload.find_first_of(" \t\r\n") == std::string_view::npos;
}

// The header block of a mail with every run of adjacent base64 encoded
// words in one character set joined into one word. GMime carries its base64
// state from one word into the next, so the text after a word that ends in
// padding was lost (a long subject or sender name, as mail programs fold
// them); joined, the words decode whole, and a character split between two
// of them survives. Blanks between encoded words are no part of the text.
std::string JoinBase64Words(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  for (size_t i = 0; i < head.size();) {
    EncodedWord first;
    if (!ReadEncodedWord(head.substr(i), &first) || first.encoding != 'B') {
      out += head[i++];
      continue;
    }
    std::string bytes = EncodedWordBytes('B', first.payload);
    size_t next = i + first.length, words = 1;
    for (;;) {
      size_t j = next;
      while (j < head.size() && std::strchr(" \t\r\n", head[j]) && head[j] != '\0') ++j;
      // A blank line ends the header block: never join across it.
      if (head.substr(next, j - next).find("\n\n") != std::string_view::npos ||
          head.substr(next, j - next).find("\n\r\n") != std::string_view::npos) {
        break;
      }
      EncodedWord more;
      if (!ReadEncodedWord(head.substr(j), &more) || more.encoding != 'B' ||
          !platform::EqualsIgnoringCase(more.charset, first.charset)) {
        break;
      }
      bytes += EncodedWordBytes('B', more.payload);
      next = j + more.length;
      ++words;
    }
    if (words == 1) {
      out.append(head.substr(i, first.length));
    } else {
      GCharPtr encoded(
          g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
      out += "=?";
      out.append(first.charset);
      out += "?B?";
      out += encoded.get();
      out += "?=";
    }
    i = next;
  }
  return out;
}

// The bytes as GMime is to be given them: the header block with its base64
// words joined (see JoinBase64Words), the rest untouched; empty when nothing
// is joined, so a mail is copied only when it must be.
// Where the header block ends (at its blank line), npos when it does not.
size_t HeaderEnd(std::string_view bytes) {
  size_t end = bytes.find("\n\n");
  const size_t crlf = bytes.find("\r\n\r\n");
  if (crlf != std::string_view::npos && (end == std::string_view::npos || crlf < end)) end = crlf;
  return end;
}

// How much of a mail's file is read to find its header block.
constexpr int64_t kHeadRead = 1 << 20;

std::string ForParsing(std::string_view bytes) {
  const size_t end = HeaderEnd(bytes);
  const size_t head = end == std::string_view::npos ? bytes.size() : end;
  std::string out = JoinBase64Words(bytes.substr(0, head));
  if (out == bytes.substr(0, head)) return {};
  out.append(bytes.substr(head));
  return out;
}

std::string Header(GMimeObject* object, const char* name, bool* present = nullptr) {
  const char* value = g_mime_object_get_header(object, name);
  if (present) *present = value != nullptr;
  return std::string(platform::Trim(OrEmpty(value), kBlanks));
}

bool IsSignature(const std::string& type) {
  return type == "application/pgp-signature" || type == "application/pkcs7-signature" ||
         type == "application/x-pkcs7-signature";
}

std::string MimeType(GMimeObject* object) {
  GCharPtr type(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
  return Lower(type.get());
}

// The file name a part gives: Content-Disposition's filename, else
// Content-Type's name, both decoded by GMime.
std::string PartFileName(GMimeObject* object) {
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (!name || !*name) name = g_mime_object_get_content_type_parameter(object, "name");
  return OrEmpty(name);
}

// Counts the parts below `object` (itself included) into *parts and
// reports whether they stay within the limits; stops as soon as they do not.
ParseResult Measure(GMimeObject* object, int depth, const MailLimits& limits, int* parts) {
  if (++*parts > limits.max_parts) return ParseResult::kTooManyParts;
  if (depth > limits.max_depth) return ParseResult::kTooDeep;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) {
      const ParseResult r =
          Measure(g_mime_multipart_get_part(multipart, i), depth + 1, limits, parts);
      if (r != ParseResult::kOk) return r;
    }
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr;
    if (body) return Measure(body, depth + 1, limits, parts);
  }
  return ParseResult::kOk;
}

// How many times the marks that open a nested part ("boundary=",
// "message/rfc822") occur, ignoring case, read in pieces of `read`. GMime
// parses nested parts by recursion, so a mail with more of them than the
// part limit allows is refused before it is parsed. Text that merely
// mentions the marks counts too; with a limit in the hundreds that costs
// no real mail anything.
template <class Read>
int64_t NestingMarks(Read read) {
  static const std::string_view kMarks[] = {"boundary=", "message/rfc822"};
  constexpr size_t kKeep = 15;  // longer than a mark less one byte
  std::string window;
  std::vector<char> buffer(1 << 16);
  int64_t count = 0;
  for (;;) {
    const ssize_t n = read(buffer.data(), buffer.size());
    if (n <= 0) break;
    const size_t carried = window.size();
    window.append(buffer.data(), static_cast<size_t>(n));
    const std::string lower = LowerAscii(window);
    for (std::string_view mark : kMarks) {
      // Only marks that end in the new bytes, so none is counted twice.
      for (size_t at = lower.find(mark); at != std::string::npos; at = lower.find(mark, at + 1)) {
        if (at + mark.size() > carried) ++count;
      }
    }
    window.erase(0, window.size() > kKeep ? window.size() - kKeep : 0);
  }
  return count;
}

void Walk(GMimeObject* object, bool embedded_in_html, ReceivedMail* mail) {
  const std::string type = MimeType(object);
  const char* disposition = g_mime_object_get_disposition(object);
  const bool attachment = disposition && platform::EqualsIgnoringCase(disposition, "attachment");

  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const bool related = type == "multipart/related";
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) {
      Walk(g_mime_multipart_get_part(multipart, i), related && i > 0, mail);
    }
    return;
  }
  if (embedded_in_html && !attachment) return;

  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!inner) return;
    ReceivedFile file;
    file.name = PartFileName(object);
    if (file.name.empty()) {
      const std::string subject = OrEmpty(g_mime_message_get_subject(inner));
      file.name = (subject.empty() ? std::string("message") : subject) + ".eml";
    }
    file.mime_type = "message/rfc822";
    file.content = std::make_shared<PartContent>(object);
    mail->files.push_back(std::move(file));
    return;
  }
  if (!GMIME_IS_PART(object) || IsSignature(type)) return;

  GMimePart* part = GMIME_PART(object);
  const std::string name = PartFileName(object);
  const bool inline_text = !attachment && name.empty();
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  if (inline_text && type == "text/html" && !mail->has_html) {
    mail->has_html = true;
    mail->html = TextToUtf8(DecodedContent(part), charset);
    return;
  }
  if (inline_text && type == "text/plain" && !mail->has_text) {
    mail->has_text = true;
    mail->text = TextToUtf8(DecodedContent(part), charset);
    return;
  }
  mail->files.push_back({name, type, std::string(), std::make_shared<PartContent>(object)});
}

ParseResult ParseStream(GMimeStream* stream, const MailLimits& limits, ReceivedMail* mail) {
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), g_parser_options));
  if (!message) return ParseResult::kNotAMail;
  GMimeObject* object = GMIME_OBJECT(message.get());
  if (g_mime_header_list_get_count(g_mime_object_get_header_list(object)) == 0) {
    return ParseResult::kNotAMail;
  }
  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  int parts = 0;
  if (body) {
    const ParseResult measured = Measure(body, 1, limits, &parts);
    if (measured != ParseResult::kOk) return measured;
  }

  std::vector<Person> from;
  AddPeople(g_mime_message_get_from(message.get()), &from);
  if (!from.empty()) mail->from = from.front();
  mail->subject = OrEmpty(g_mime_message_get_subject(message.get()));
  AddPeople(g_mime_message_get_to(message.get()), &mail->recipients);
  AddPeople(g_mime_message_get_cc(message.get()), &mail->recipients);

  mail->fax_priority = Header(object, "X-Fax-Priority");
  mail->importance = Header(object, "Importance");
  mail->send_time = Header(object, "X-Fax-Send-Time");
  mail->note = Header(object, "X-Fax-Note");
  mail->letterhead = Header(object, "X-Fax-Letterhead", &mail->has_letterhead);
  mail->cover_sheet = Header(object, "X-Fax-Cover-Sheet", &mail->has_cover_sheet);

  if (body) Walk(body, false, mail);
  return mail->recipients.empty() ? ParseResult::kNoRecipient : ParseResult::kOk;
}

}  // namespace

void InitMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    g_parser_options = g_mime_parser_options_new();
    // Raw 8-bit headers are read as UTF-8 when they are valid UTF-8, else as
    // Windows-1252, what such mail most often is.
    const char* fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(g_parser_options, fallback);
  });
}

std::string ParseProblem(ParseResult result, const MailLimits& limits) {
  switch (result) {
    case ParseResult::kOk:
      return {};
    case ParseResult::kNotAMail:
      return "cannot be read as a mail";
    case ParseResult::kNoRecipient:
      return "has no recipient in To or Cc";
    case ParseResult::kTooLarge:
      return "is larger than " + std::to_string(limits.max_bytes >> 20) +
             " megabytes (MaxMailSize)";
    case ParseResult::kTooDeep:
      return "has MIME parts nested deeper than " + std::to_string(limits.max_depth) +
             " (MaxMimeDepth)";
    case ParseResult::kTooManyParts:
      return "has more than " + std::to_string(limits.max_parts) + " MIME parts (MaxMimeParts)";
  }
  return {};
}

ParseResult ParseMail(std::string_view bytes, ReceivedMail* mail, const MailLimits& limits) {
  InitMime();
  *mail = ReceivedMail();
  if (static_cast<int64_t>(bytes.size()) > limits.max_bytes) return ParseResult::kTooLarge;
  const std::string joined = ForParsing(bytes);
  if (!joined.empty()) bytes = joined;
  size_t offset = 0;
  const int64_t marks = NestingMarks([&](char* buffer, size_t size) {
    const size_t n = std::min(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buffer);
    offset += n;
    return static_cast<ssize_t>(n);
  });
  if (marks > limits.max_parts) return ParseResult::kTooManyParts;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  const ParseResult result = ParseStream(stream.get(), limits, mail);
  // The content goes into memory; the stream goes with this call.
  for (ReceivedFile& file : mail->files) {
    if (file.content) file.data = file.content->Read();
    file.content.reset();
  }
  return result;
}

ParseResult ParseMailFile(const platform::File& file, const MailLimits& limits,
                          ReceivedMail* mail) {
  InitMime();
  *mail = ReceivedMail();
  struct stat st;
  if (!file.IsOpen() || platform::FileCalls().fstat(file.fd(), &st) != 0) {
    return ParseResult::kNotAMail;
  }
  if (st.st_size > limits.max_bytes) return ParseResult::kTooLarge;
  if (platform::FileCalls().lseek(file.fd(), 0, SEEK_SET) != 0) return ParseResult::kNotAMail;
  const int64_t marks = NestingMarks([&](char* buffer, size_t size) {
    return platform::FileCalls().read(file.fd(), buffer, size);
  });
  if (marks > limits.max_parts) return ParseResult::kTooManyParts;
  if (platform::FileCalls().lseek(file.fd(), 0, SEEK_SET) != 0) return ParseResult::kNotAMail;
  // The header block with its base64 words joined goes in front of the rest
  // of the file, when joining changes it.
  std::string head(std::min<int64_t>(st.st_size, kHeadRead), '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = platform::FileCalls().read(file.fd(), &head[got], head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  if (platform::FileCalls().lseek(file.fd(), 0, SEEK_SET) != 0) return ParseResult::kNotAMail;
  // GMime reads the descriptor but does not own it; with a stream it can
  // seek in, the parser leaves every part's content in the file.
  GObjectPtr<GMimeStream> stream(g_mime_stream_fs_new(file.fd()));
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(stream.get()), FALSE);
  const std::string joined = ForParsing(head);
  const size_t end = HeaderEnd(head);
  if (joined.empty() || end == std::string::npos) return ParseStream(stream.get(), limits, mail);
  const std::string joined_head = joined.substr(0, joined.size() - (head.size() - end));
  GObjectPtr<GMimeStream> cat(g_mime_stream_cat_new());
  GObjectPtr<GMimeStream> front(
      g_mime_stream_mem_new_with_buffer(joined_head.data(), joined_head.size()));
  GObjectPtr<GMimeStream> rest(
      g_mime_stream_substream(stream.get(), static_cast<gint64>(end), st.st_size));
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), front.get());
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), rest.get());
  return ParseStream(cat.get(), limits, mail);
}

int64_t WriteFileContent(const ReceivedFile& file, platform::File* out) {
  if (file.content) return file.content->WriteTo(out);
  return out->Write(file.data) ? static_cast<int64_t>(file.data.size()) : -1;
}

}  // namespace mailbox
