#include "components/mailbox/mime/mime_read.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/gobject_ptr.h"
#include "components/mailbox/mime/smime.h"
#include "components/mailbox/mime/tnef.h"
#include "platform/text.h"

namespace mailbox {
namespace {

// Set up once and kept for the life of the process, like GMime itself: the
// component library is never unloaded.
GMimeParserOptions* g_parser_options = nullptr;

std::string OrEmpty(const char* text) { return text ? text : ""; }

std::string Lower(const char* text) { return LowerAscii(OrEmpty(text)); }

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

// How many bytes at the end of `bytes` begin a UTF-8 character that the
// next piece would finish (0 to 3): "ab\xC3" -> 1, "ab\xC3\xA4" -> 0.
size_t OpenTail(std::string_view bytes) {
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    if (c < 0xC0) return 0;
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return length > back ? back : 0;
  }
  return 0;
}

// Pieces of UTF-8 cut again between characters: what ends a piece with an
// unfinished character waits for the next.
class CharacterCuts {
 public:
  // Calls `whole` with the whole characters of what waited and `piece`.
  template <class Whole>
  bool Add(std::string_view piece, Whole whole) {
    std::string_view text = piece;
    if (!waiting_.empty()) {
      waiting_.append(piece);
      text = waiting_;
    }
    const size_t open = OpenTail(text);
    std::string rest(text.substr(text.size() - open));
    const bool ok = whole(text.substr(0, text.size() - open));
    waiting_ = std::move(rest);
    return ok;
  }
  // What never became a whole character.
  const std::string& waiting() const { return waiting_; }

 private:
  std::string waiting_;
};

// Converts what it can of *in into UTF-8 at the end of *out and keeps in *in
// only an unfinished sequence at its end. False on bytes the character set
// does not have.
bool Iconv(GIConv cd, std::string* in, std::string* out) {
  gchar* from = in->empty() ? nullptr : &(*in)[0];
  gsize left = in->size();
  char buffer[16384];
  while (left > 0) {
    gchar* to = buffer;
    gsize room = sizeof buffer;
    const gsize done = g_iconv(cd, &from, &left, &to, &room);
    out->append(buffer, static_cast<size_t>(to - buffer));
    if (done != static_cast<gsize>(-1) || errno == E2BIG) continue;
    if (errno == EINVAL) break;  // unfinished: the next piece brings the rest
    return false;
  }
  in->erase(0, in->size() - left);
  return true;
}

// `stream` behind a filter that makes every line end CR LF. The same mail
// must give the same files whichever store it came from, and stores keep
// text differently: an IMAP server hands it over with CR LF, a Maildir keeps
// the LF of the system it lives on. CR LF is the one chosen: it is the
// canonical form of text in MIME (RFC 2046, 4.1.1) and of mail (RFC 5322),
// what the IMAP and Graph stores hand over as it is, and what the fax
// server's text files have always had.
GMimeStream* WithCrLf(GMimeStream* stream) {
  GMimeStream* filtered = g_mime_stream_filter_new(stream);
  GObjectPtr<GMimeFilter> crlf(g_mime_filter_unix2dos_new(FALSE));
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), crlf.get());
  return filtered;
}

struct IconvClose {
  void operator()(GIConv cd) const { g_iconv_close(cd); }
};

}  // namespace

// A part of a parsed mail, kept alive (and with it the stream it was read
// from) until its content is written out.
class PartContent {
 public:
  // `type` as MimeType gives it.
  PartContent(GMimeObject* object, const std::string& type)
      : object_(GMIME_OBJECT(g_object_ref(object))),
        charset_(OrEmpty(g_mime_object_get_content_type_parameter(object, "charset"))),
        text_(type.compare(0, 5, "text/") == 0) {}

  // Decoded into `out` a piece at a time; the bytes written, -1 on failure.
  int64_t WriteTo(platform::File* out) const {
    if (GMIME_IS_MESSAGE_PART(object_.get())) {
      // An attached mail is written out whole as GMime serialises it.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_.get()));
      if (!inner) return 0;
      GObjectPtr<GMimeStream> file(g_mime_stream_fs_new(out->fd()));
      g_mime_stream_fs_set_owner(GMIME_STREAM_FS(file.get()), FALSE);
      GObjectPtr<GMimeStream> to(WithCrLf(file.get()));
      const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, to.get());
      return n < 0 || g_mime_stream_flush(to.get()) != 0 ? -1 : static_cast<int64_t>(n);
    }
    int64_t total = 0;
    const bool done = Decode([&](std::string_view piece) {
      total += static_cast<int64_t>(piece.size());
      return out->Write(piece);
    });
    return done ? total : -1;
  }

  // The decoded content in memory, for a mail read from memory.
  std::string Read() const {
    std::string all;
    if (GMIME_IS_MESSAGE_PART(object_.get())) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_.get()));
      if (!inner) return {};
      GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
      GObjectPtr<GMimeStream> to(WithCrLf(stream.get()));
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, to.get());
      g_mime_stream_flush(to.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
      if (bytes) all.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
      return all;
    }
    Decode([&](std::string_view piece) {
      all.append(piece);
      return true;
    });
    return all;
  }

  // The content as text in UTF-8, a piece of whole characters at a time. The
  // declared character set is trusted when iconv knows it and the bytes fit
  // it; text that declares none, or declares one its bytes do not fit (8-bit
  // text labelled us-ascii is common), is read as UTF-8 when it is valid
  // UTF-8 and as Windows-1252 otherwise. Each choice reads the part once
  // more, so that no part is ever held whole.
  bool DecodeText(const TextSink& sink) const {
    const std::string declared = LowerAscii(charset_);
    if (!declared.empty() && declared != "utf-8" && declared != "us-ascii" && declared != "ascii") {
      const char* iconv_name = g_mime_charset_iconv_name(charset_.c_str());
      const char* from = iconv_name ? iconv_name : charset_.c_str();
      const Fit fit = Recode(from, nullptr);
      if (fit != Fit::kMisfit) return fit == Fit::kFits && Recode(from, &sink) == Fit::kFits;
    }
    const Fit utf8 = AsUtf8(nullptr);
    if (utf8 != Fit::kMisfit) return utf8 == Fit::kFits && AsUtf8(&sink) == Fit::kFits;
    if (declared != "utf-8") {
      const Fit fit = Recode("WINDOWS-1252", nullptr);
      if (fit != Fit::kMisfit) {
        return fit == Fit::kFits && Recode("WINDOWS-1252", &sink) == Fit::kFits;
      }
    }
    return MadeValid(sink);
  }

 private:
  // kUnreadable also when the sink stopped.
  enum class Fit { kFits, kMisfit, kUnreadable };

  // The decoded bytes of a leaf part, a piece at a time.
  bool Decode(const TextSink& sink) const {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object_.get()));
    if (!wrapper) return true;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper);
    if (!raw || g_mime_stream_reset(raw) != 0) return false;
    GObjectPtr<GMimeStream> decoded(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
      GObjectPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
    }
    if (GetsCrLf(encoding)) {
      GObjectPtr<GMimeFilter> crlf(g_mime_filter_unix2dos_new(FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), crlf.get());
    }
    return ReadAll(decoded.get(), sink);
  }

  // Text whose line ends a store may have changed gets CR LF (see
  // WithCrLf). Text in base64 or uuencoded comes as the sender encoded it,
  // which no store changes; text in UTF-16 or UTF-32 has bytes 0x0A that
  // are no line ends.
  bool GetsCrLf(GMimeContentEncoding encoding) const {
    if (!text_ || encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
      return false;
    }
    const std::string charset = LowerAscii(charset_);
    return charset.compare(0, 6, "utf-16") != 0 && charset.compare(0, 6, "utf-32") != 0 &&
           charset.compare(0, 3, "ucs") != 0;
  }

  static bool ReadAll(GMimeStream* stream, const TextSink& sink) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = g_mime_stream_read(stream, buffer.data(), buffer.size());
      if (n < 0) return false;
      if (n == 0) {
        if (g_mime_stream_eos(stream)) return true;
        continue;
      }
      if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
    }
  }

  // Whether the content converts from `charset` into something (given to
  // *sink when there is one).
  Fit Recode(const char* charset, const TextSink* sink) const {
    const GIConv opened = g_iconv_open("UTF-8", charset);
    if (opened == reinterpret_cast<GIConv>(-1)) return Fit::kMisfit;
    const std::unique_ptr<std::remove_pointer_t<GIConv>, IconvClose> cd(opened);
    std::string pending, out;
    bool misfit = false, any = false;
    const bool read = Decode([&](std::string_view piece) {
      pending.append(piece);
      out.clear();
      if (!Iconv(cd.get(), &pending, &out)) {
        misfit = true;
        return false;
      }
      any = any || !out.empty();
      return !sink || out.empty() || (*sink)(out);
    });
    if (misfit || (read && !pending.empty())) return Fit::kMisfit;
    if (!read) return Fit::kUnreadable;
    // A character set with shift states ends in its initial one.
    out.clear();
    char tail[64];
    gchar* to = tail;
    gsize room = sizeof tail;
    g_iconv(cd.get(), nullptr, nullptr, &to, &room);
    out.assign(tail, static_cast<size_t>(to - tail));
    any = any || !out.empty();
    if (!any) return Fit::kMisfit;
    return !sink || out.empty() || (*sink)(out) ? Fit::kFits : Fit::kUnreadable;
  }

  // Whether the content is valid UTF-8 (given to *sink when there is one).
  Fit AsUtf8(const TextSink* sink) const {
    CharacterCuts cuts;
    bool misfit = false;
    const bool read = Decode([&](std::string_view piece) {
      return cuts.Add(piece, [&](std::string_view whole) {
        if (!g_utf8_validate(whole.data(), static_cast<gssize>(whole.size()), nullptr)) {
          misfit = true;
          return false;
        }
        return !sink || whole.empty() || (*sink)(whole);
      });
    });
    if (misfit || (read && !cuts.waiting().empty())) return Fit::kMisfit;
    return read ? Fit::kFits : Fit::kUnreadable;
  }

  // The content with every byte that is no part of a UTF-8 character made
  // U+FFFD.
  bool MadeValid(const TextSink& sink) const {
    CharacterCuts cuts;
    auto valid = [&](std::string_view whole) {
      if (whole.empty()) return true;
      GCharPtr made(g_utf8_make_valid(whole.data(), static_cast<gssize>(whole.size())));
      return sink(OrEmpty(made.get()));
    };
    return Decode([&](std::string_view piece) { return cuts.Add(piece, valid); }) &&
           valid(cuts.waiting());
  }

  GObjectPtr<GMimeObject> object_;
  std::string charset_;
  bool text_;  // a text/* part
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

// A Content-Type value whose type and subtype are both there:
// "text/plain; charset=utf-8" yes; "text", "text/", "/plain", "" no.
bool NamesTypeAndSubtype(std::string_view value) {
  const std::string_view type = platform::Trim(value.substr(0, value.find(';')), kBlanks);
  const size_t slash = type.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < type.size();
}

// The part's type in lower case. A Content-Type that does not name a type
// and a subtype is unusable, and RFC 2045 (5.2) has such a part read as
// text/plain, the type of a part without one; GMime would make it
// application/octet-stream, which made the text of "Content-Type: text" a
// nameless attachment.
std::string MimeType(GMimeObject* object) {
  const char* declared = g_mime_object_get_header(object, "Content-Type");
  if (declared && !NamesTypeAndSubtype(declared)) return "text/plain";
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

// NestingMarks over bytes held in memory.
int64_t NestingMarksIn(std::string_view bytes) {
  size_t offset = 0;
  return NestingMarks([&](char* buffer, size_t size) {
    const size_t n = std::min(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buffer);
    offset += n;
    return static_cast<ssize_t>(n);
  });
}

// A Content-Type parameter in lower case; empty when absent.
std::string LowerParameter(GMimeObject* object, const char* name) {
  return Lower(g_mime_object_get_content_type_parameter(object, name));
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         platform::EqualsIgnoringCase(text.substr(text.size() - end.size()), end);
}

// S/MIME's signature or encryption that holds its content (smime.p7m), as
// its own types name it or as a file of no particular type.
bool IsPkcs7Mime(const std::string& type, const std::string& name) {
  return type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime" ||
         (type == "application/octet-stream" && EndsWithIgnoringCase(name, ".p7m"));
}

bool IsTnef(const std::string& type, const std::string& name) {
  return type == "application/ms-tnef" || type == "application/vnd.ms-tnef" ||
         platform::EqualsIgnoringCase(name, "winmail.dat");
}

// The bytes a part's Content-Transfer-Encoding hides, in memory.
std::string DecodedBytes(GMimeObject* object) {
  return PartContent(object, MimeType(object)).Read();
}

// What a part of multipart/alternative shows a reader: its text as HTML,
// as plain text, or something else (a calendar entry, enriched text, a
// file). A multipart shows what its first part (the root of
// multipart/related, the content of multipart/signed) shows, an
// alternative the best of its own alternatives.
enum class Rendering { kOther, kText, kHtml };
Rendering RenderingOf(GMimeObject* object, int depth) {
  if (depth > 20) return Rendering::kOther;
  const std::string type = MimeType(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    if (n == 0) return Rendering::kOther;
    if (type != "multipart/alternative") {
      return RenderingOf(g_mime_multipart_get_part(multipart, 0), depth + 1);
    }
    Rendering best = Rendering::kOther;
    for (int i = 0; i < n; ++i) {
      best = std::max(best, RenderingOf(g_mime_multipart_get_part(multipart, i), depth + 1));
    }
    return best;
  }
  if (!GMIME_IS_PART(object)) return Rendering::kOther;
  const char* disposition = g_mime_object_get_disposition(object);
  if (disposition && platform::EqualsIgnoringCase(disposition, "attachment")) {
    return Rendering::kOther;
  }
  return type == "text/html"    ? Rendering::kHtml
         : type == "text/plain" ? Rendering::kText
                                : Rendering::kOther;
}

// The one alternative taken: the last (the sender's preferred, RFC 2046
// 5.1.4) that shows HTML, else the last that shows plain text, else the
// last of all.
GMimeObject* ChosenAlternative(GMimeMultipart* alternative) {
  const int n = g_mime_multipart_get_count(alternative);
  GMimeObject* chosen = nullptr;
  Rendering best = Rendering::kOther;
  for (int i = 0; i < n; ++i) {
    GMimeObject* part = g_mime_multipart_get_part(alternative, i);
    const Rendering rendering = RenderingOf(part, 0);
    if (!chosen || rendering >= best) {
      chosen = part;
      best = rendering;
    }
  }
  return chosen;
}

// A part written out as it was sent, each line ending in CR LF: the form
// a detached signature signs.
std::string AsSent(GMimeObject* object) {
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  GObjectPtr<GMimeStream> to(WithCrLf(stream.get()));
  g_mime_object_write_to_stream(object, nullptr, to.get());
  g_mime_stream_flush(to.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)
               : std::string();
}

// Goes through a parsed mail's parts and fills the ReceivedMail: the body,
// the files, and what S/MIME and winmail.dat hold, within the limits. The
// parts unwrapped from S/MIME and the files of a winmail.dat are counted
// on from `parts`, the parts already counted.
class Walker {
 public:
  Walker(const MailLimits& limits, const SmimeOptions& smime, int parts, ReceivedMail* mail)
      : limits_(limits), smime_(smime), parts_(parts), mail_(mail) {}

  // `depth` as Measure counts it.
  void Walk(GMimeObject* object, int depth, bool embedded_in_html) {
    if (result_ != ParseResult::kOk) return;
    const std::string type = MimeType(object);
    if (GMIME_IS_MULTIPART(object)) {
      WalkMultipart(GMIME_MULTIPART(object), type, depth);
      return;
    }
    const char* disposition = g_mime_object_get_disposition(object);
    const bool attachment = disposition && platform::EqualsIgnoringCase(disposition, "attachment");
    if (embedded_in_html && !attachment) return;
    if (GMIME_IS_MESSAGE_PART(object)) {
      AddAttachedMail(object, type);
      return;
    }
    if (!GMIME_IS_PART(object) || IsSignature(type)) return;
    const std::string name = PartFileName(object);
    if (OpenedWrapper(object, type, name, depth)) return;
    if (!attachment && name.empty() && TakeAsBody(object, type)) return;
    mail_->files.push_back(
        {name, type, std::string(), std::make_shared<PartContent>(object, type)});
  }

  // After the walk: the bodies of a winmail.dat where the mail has none of
  // its own, and the refusal of mail without a verified signature when
  // only such mail is taken in.
  ParseResult Finish() {
    if (result_ != ParseResult::kOk) return result_;
    if (!mail_->has_html && !tnef_html_.empty()) {
      mail_->has_html = true;
      mail_->html = std::move(tnef_html_);
    }
    if (!mail_->has_text && !tnef_text_.empty()) {
      mail_->has_text = true;
      mail_->text = std::move(tnef_text_);
    }
    // RTF alone: the fax server renders it as it renders any RTF file.
    if (!mail_->has_html && !mail_->has_text && !tnef_rtf_.empty()) {
      mail_->files.insert(mail_->files.begin(),
                          {"message.rtf", "application/rtf", std::move(tnef_rtf_), nullptr});
    }
    if (smime_.require_verified &&
        std::none_of(mail_->signatures.begin(), mail_->signatures.end(),
                     [](const SignatureCheck& c) { return c.verified; })) {
      mail_->refusal = mail_->signatures.empty()
                           ? "it is not signed, and this gateway takes only mail whose "
                             "signature verifies"
                           : "its signature is not verified: " + mail_->signatures.front().problem;
      return ParseResult::kUnverified;
    }
    return ParseResult::kOk;
  }

 private:
  // An S/MIME part or a winmail.dat whose content took its place.
  bool OpenedWrapper(GMimeObject* object, const std::string& type, const std::string& name,
                     int depth) {
    return (IsPkcs7Mime(type, name) && Unwrap(object, name, depth)) ||
           (IsTnef(type, name) && Unpack(object, name));
  }

  void WalkMultipart(GMimeMultipart* multipart, const std::string& type, int depth) {
    if (type == "multipart/alternative") {
      WalkAlternative(multipart, depth);
      return;
    }
    if (type == "multipart/signed") CheckDetachedSignature(multipart);
    const bool related = type == "multipart/related";
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) {
      Walk(g_mime_multipart_get_part(multipart, i), depth + 1, related && i > 0);
    }
  }

  // One rendering is taken. The plain text beside HTML stays at hand as
  // the body to fall back on when the HTML shows no text (WriteReceived):
  // a body, never a file.
  void WalkAlternative(GMimeMultipart* alternative, int depth) {
    GMimeObject* chosen = ChosenAlternative(alternative);
    if (chosen) Walk(chosen, depth + 1, false);
    const int n = g_mime_multipart_get_count(alternative);
    for (int i = n - 1; i >= 0 && !mail_->has_text; --i) {
      GMimeObject* part = g_mime_multipart_get_part(alternative, i);
      if (part != chosen && GMIME_IS_PART(part) && RenderingOf(part, 0) == Rendering::kText &&
          PartFileName(part).empty()) {
        mail_->has_text = true;
        mail_->text_content = std::make_shared<PartContent>(part, "text/plain");
      }
    }
  }

  // An attached mail is a file of its own, named by its subject when the
  // part names none.
  void AddAttachedMail(GMimeObject* object, const std::string& type) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!inner) return;
    ReceivedFile file;
    file.name = PartFileName(object);
    if (file.name.empty()) {
      const std::string subject = OrEmpty(g_mime_message_get_subject(inner));
      file.name = (subject.empty() ? std::string("message") : subject) + ".eml";
    }
    file.mime_type = "message/rfc822";
    file.content = std::make_shared<PartContent>(object, type);
    mail_->files.push_back(std::move(file));
  }

  // The first inline HTML and the first inline plain text are the bodies;
  // false for a part that is neither or comes after them.
  bool TakeAsBody(GMimeObject* object, const std::string& type) {
    if (type == "text/html" && !mail_->has_html) {
      mail_->has_html = true;
      mail_->html_content = std::make_shared<PartContent>(object, type);
      return true;
    }
    if (type == "text/plain" && !mail_->has_text) {
      mail_->has_text = true;
      mail_->text_content = std::make_shared<PartContent>(object, type);
      return true;
    }
    return false;
  }

  // Counts the bytes unwrapped or unpacked (the content of an S/MIME
  // layer, what a winmail.dat holds); false (kTooLarge) beyond the mail's
  // size limit. What is only a copy of the mail's own bytes (the encoded
  // S/MIME structure, a signed part checked) counts for nothing.
  bool Hold(size_t bytes) {
    held_ += static_cast<int64_t>(bytes);
    if (held_ <= limits_.max_bytes) return true;
    result_ = ParseResult::kTooLarge;
    return false;
  }

  void CheckDetachedSignature(GMimeMultipart* multipart) {
    const std::string protocol = LowerParameter(GMIME_OBJECT(multipart), "protocol");
    if (!IsSignature(protocol) || protocol == "application/pgp-signature" ||
        g_mime_multipart_get_count(multipart) < 2) {
      return;
    }
    const std::string content = AsSent(g_mime_multipart_get_part(multipart, 0));
    const std::string der = DecodedBytes(g_mime_multipart_get_part(multipart, 1));
    mail_->signatures.push_back(CheckDetached(der, content, smime_, mail_->from.address));
  }

  // Reads a MIME entity unwrapped from S/MIME as a part at `depth`. False
  // when the bytes are no MIME entity at all.
  bool WalkEntity(const std::string& bytes, int depth) {
    const int64_t marks = NestingMarksIn(bytes);
    if (parts_ + marks > limits_.max_parts) {
      result_ = ParseResult::kTooManyParts;
      return true;
    }
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    GObjectPtr<GMimeObject> entity(g_mime_parser_construct_part(parser.get(), g_parser_options));
    if (!entity) return false;
    result_ = Measure(entity.get(), depth, limits_, &parts_);
    Walk(entity.get(), depth, false);
    return true;
  }

  // An S/MIME part that holds its content: the content read as if sent
  // plain, or the mail refused when it cannot be decrypted. False when it
  // is no S/MIME the gateway reads: it stays a file.
  bool Unwrap(GMimeObject* object, const std::string& name, int depth) {
    const std::string der = DecodedBytes(object);
    std::string content;
    switch (CmsTypeOf(der)) {
      case CmsType::kSigned: {
        SignatureCheck check;
        if (!OpenSigned(der, smime_, mail_->from.address, &content, &check)) return false;
        mail_->signatures.push_back(std::move(check));
        break;
      }
      case CmsType::kEncrypted: {
        std::string problem;
        const Decryption done = Decrypt(der, smime_, &content, &problem);
        if (done != Decryption::kDone) {
          mail_->refusal =
              done == Decryption::kNotForUs
                  ? "encrypted for a key this gateway does not hold"
                  : "encrypted for this gateway, but it cannot be decrypted: " + problem;
          result_ = ParseResult::kEncrypted;
          return true;
        }
        mail_->notes.push_back("decrypted with the gateway's key (SmimeKeyFile)");
        break;
      }
      case CmsType::kOther:
      case CmsType::kNone:
        mail_->notes.push_back((name.empty() ? std::string("an S/MIME part") : name) +
                               " is no S/MIME signature or encryption the gateway reads; it "
                               "is kept as a file");
        return false;
    }
    if (!Hold(content.size()) || WalkEntity(content, depth + 1)) return true;
    mail_->notes.push_back((name.empty() ? std::string("an S/MIME part") : name) +
                           " holds no MIME entity; it is kept as a file");
    return false;
  }

  // A winmail.dat: its files become the mail's, its bodies wait for
  // Finish. False when it cannot be read: it stays a file, with a note.
  bool Unpack(GMimeObject* object, const std::string& name) {
    const std::string bytes = DecodedBytes(object);
    TnefLimits limits;
    limits.max_bytes = limits_.max_bytes - held_;
    limits.max_files = limits_.max_parts - parts_;
    TnefContent content;
    std::string problem;
    const std::string called = name.empty() ? std::string("winmail.dat") : name;
    switch (UnpackTnef(bytes, limits, &content, &problem)) {
      case TnefResult::kOk:
        break;
      case TnefResult::kUnreadable:
        mail_->notes.push_back(called + " cannot be unpacked: " + problem +
                               "; it is kept as a file");
        return false;
      case TnefResult::kTooLarge:
        result_ = ParseResult::kTooLarge;
        return true;
      case TnefResult::kTooManyFiles:
        result_ = ParseResult::kTooManyParts;
        return true;
    }
    size_t bytes_out = content.html.size() + content.text.size() + content.rtf.size();
    for (TnefFile& file : content.files) {
      bytes_out += file.data.size();
      std::string type =
          file.mime_type.empty() ? TypeForFileName(file.name) : std::move(file.mime_type);
      mail_->files.push_back(
          {std::move(file.name), std::move(type), std::move(file.data), nullptr});
    }
    parts_ += static_cast<int>(content.files.size());
    if (!Hold(bytes_out)) return true;
    for (const std::string& what : content.left_out) {
      mail_->notes.push_back(called + ": " + what + " is left out");
    }
    if (tnef_html_.empty()) tnef_html_ = std::move(content.html);
    if (tnef_text_.empty()) tnef_text_ = std::move(content.text);
    if (tnef_rtf_.empty()) tnef_rtf_ = std::move(content.rtf);
    return true;
  }

  const MailLimits& limits_;
  const SmimeOptions& smime_;
  int parts_;
  ReceivedMail* mail_;
  ParseResult result_ = ParseResult::kOk;
  int64_t held_ = 0;  // bytes unwrapped or unpacked
  std::string tnef_html_, tnef_text_, tnef_rtf_;
};

// The address inside a Return-Path's angle brackets, "" for the null path:
// "<a@b>" -> "a@b", "<>" -> "", "a@b" -> "a@b", "<<>>" -> "".
std::string PathAddress(std::string_view value) {
  std::string_view text = platform::Trim(value, kBlanks);
  while (!text.empty() && text.front() == '<') text.remove_prefix(1);
  const size_t close = text.find('>');
  if (close != std::string_view::npos) text = text.substr(0, close);
  return std::string(platform::Trim(text, kBlanks));
}

// The fields of RFC 2369 and RFC 2919 that mark a mail sent through a list.
constexpr const char* kListFields[] = {"List-Id",          "List-Help", "List-Subscribe",
                                       "List-Unsubscribe", "List-Post", "List-Owner",
                                       "List-Archive"};

void ReadHead(GMimeMessage* message, MailHead* head) {
  GMimeObject* object = GMIME_OBJECT(message);
  head->read = true;
  std::vector<Person> from;
  AddPeople(g_mime_message_get_from(message), &from);
  if (!from.empty()) head->from = from.front();
  head->return_path = PathAddress(Header(object, "Return-Path", &head->has_return_path));
  head->subject = OrEmpty(g_mime_message_get_subject(message));
  head->date = Header(object, "Date");
  head->message_id = OrEmpty(g_mime_message_get_message_id(message));
  if (const char* text = g_mime_object_get_header(object, "References")) {
    if (GMimeReferences* refs = g_mime_references_parse(nullptr, text)) {
      for (int i = 0; i < g_mime_references_length(refs); ++i) {
        head->references.push_back(OrEmpty(g_mime_references_get_message_id(refs, i)));
      }
      g_mime_references_free(refs);
    }
  }
  head->auto_submitted = Header(object, "Auto-Submitted");
  head->precedence = Header(object, "Precedence");
  for (const char* field : kListFields) {
    if (g_mime_object_get_header(object, field)) head->list = true;
  }
}

// The message GMime reads from `stream`; null when it finds no header block.
GObjectPtr<GMimeMessage> ParseMessage(GMimeStream* stream) {
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), g_parser_options));
  if (message && g_mime_header_list_get_count(
                     g_mime_object_get_header_list(GMIME_OBJECT(message.get()))) == 0) {
    message.Reset();
  }
  return message;
}

ParseResult ParseStream(GMimeStream* stream, const MailLimits& limits, const SmimeOptions& smime,
                        ReceivedMail* mail) {
  GObjectPtr<GMimeMessage> message = ParseMessage(stream);
  if (!message) return ParseResult::kNotAMail;
  GMimeObject* object = GMIME_OBJECT(message.get());
  // First, so that a mail refused for its size or shape can still be answered.
  ReadHead(message.get(), &mail->head);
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

  Walker walker(limits, smime, parts, mail);
  if (body) walker.Walk(body, 1, false);
  const ParseResult walked = walker.Finish();
  if (walked != ParseResult::kOk) return walked;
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
      return "has no fax recipient in To or Cc";
    case ParseResult::kTooLarge:
      return "is larger than " + std::to_string(limits.max_bytes >> 20) +
             " megabytes (MaxMailSize)";
    case ParseResult::kTooDeep:
      return "has MIME parts nested deeper than " + std::to_string(limits.max_depth) +
             " (MaxMimeDepth)";
    case ParseResult::kTooManyParts:
      return "has more than " + std::to_string(limits.max_parts) + " MIME parts (MaxMimeParts)";
    case ParseResult::kEncrypted:
      return "is encrypted and cannot be taken in";
    case ParseResult::kUnverified:
      return "has no verified signature of its sender (SmimeRequireVerified)";
  }
  return {};
}

std::string ParseProblem(ParseResult result, const MailLimits& limits, const ReceivedMail& mail) {
  const std::string problem = ParseProblem(result, limits);
  return mail.refusal.empty() || problem.empty() ? problem : problem + ": " + mail.refusal;
}

ParseResult ParseMail(std::string_view bytes, ReceivedMail* mail, const MailLimits& limits,
                      const SmimeOptions& smime) {
  InitMime();
  *mail = ReceivedMail();
  if (static_cast<int64_t>(bytes.size()) > limits.max_bytes) return ParseResult::kTooLarge;
  const std::string joined = ForParsing(bytes);
  if (!joined.empty()) bytes = joined;
  const int64_t marks = NestingMarksIn(bytes);
  if (marks > limits.max_parts) return ParseResult::kTooManyParts;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  const ParseResult result = ParseStream(stream.get(), limits, smime, mail);
  // The content goes into memory; the stream goes with this call. A body
  // unpacked from winmail.dat is there already.
  for (const Body which : {Body::kHtml, Body::kText}) {
    std::string* text = which == Body::kHtml ? &mail->html : &mail->text;
    if (!(which == Body::kHtml ? mail->html_content : mail->text_content)) continue;
    ReadBody(*mail, which, [text](std::string_view piece) {
      text->append(piece);
      return true;
    });
  }
  mail->html_content.reset();
  mail->text_content.reset();
  for (ReceivedFile& file : mail->files) {
    if (file.content) file.data = file.content->Read();
    file.content.reset();
  }
  return result;
}

ParseResult ParseMailFile(const platform::File& file, const MailLimits& limits, ReceivedMail* mail,
                          const SmimeOptions& smime) {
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
  if (joined.empty() || end == std::string::npos)
    return ParseStream(stream.get(), limits, smime, mail);
  const std::string joined_head = joined.substr(0, joined.size() - (head.size() - end));
  GObjectPtr<GMimeStream> cat(g_mime_stream_cat_new());
  GObjectPtr<GMimeStream> front(
      g_mime_stream_mem_new_with_buffer(joined_head.data(), joined_head.size()));
  GObjectPtr<GMimeStream> rest(
      g_mime_stream_substream(stream.get(), static_cast<gint64>(end), st.st_size));
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), front.get());
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), rest.get());
  return ParseStream(cat.get(), limits, smime, mail);
}

bool ReadMailHead(std::string_view bytes, MailHead* head) {
  InitMime();
  *head = MailHead();
  const size_t end = HeaderEnd(bytes);
  std::string block(bytes.substr(0, std::min<size_t>(end, kHeadRead)));
  const std::string joined = ForParsing(block);
  if (!joined.empty()) block = joined;
  // The header block alone, ended as a mail with an empty body is.
  block += "\n\n";
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(block.data(), block.size()));
  GObjectPtr<GMimeMessage> message = ParseMessage(stream.get());
  if (!message) return false;
  ReadHead(message.get(), head);
  return true;
}

bool ReadMailHeadFile(const platform::File& file, MailHead* head) {
  *head = MailHead();
  if (!file.IsOpen() || platform::FileCalls().lseek(file.fd(), 0, SEEK_SET) != 0) return false;
  // A piece at a time, until the blank line that ends the header block.
  constexpr size_t kPiece = 64 << 10;
  std::string bytes;
  while (bytes.size() < static_cast<size_t>(kHeadRead) &&
         HeaderEnd(bytes) == std::string_view::npos) {
    const size_t had = bytes.size();
    bytes.resize(had + kPiece);
    const ssize_t n = platform::FileCalls().read(file.fd(), &bytes[had], kPiece);
    bytes.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
  }
  return ReadMailHead(bytes, head);
}

bool ReadBody(const ReceivedMail& mail, Body which, const TextSink& sink) {
  const bool html = which == Body::kHtml;
  const std::shared_ptr<const PartContent>& content = html ? mail.html_content : mail.text_content;
  if (content) return content->DecodeText(sink);
  const std::string& text = html ? mail.html : mail.text;
  return text.empty() || sink(text);
}

int64_t WriteFileContent(const ReceivedFile& file, platform::File* out) {
  if (file.content) return file.content->WriteTo(out);
  return out->Write(file.data) ? static_cast<int64_t>(file.data.size()) : -1;
}

}  // namespace mailbox
