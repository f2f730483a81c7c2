// The plan: the library's stream parsed from memory with standard output
// silenced, then its message properties read for the bodies and its
// attachments for the files, every count and size checked against the
// limits before it is copied.
#include "components/mailbox/mime/tnef.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

// The library's headers are C, and define BYTE, WORD, DWORD and ULONG as
// macros; they are included here alone, last.
extern "C" {
#include <tnef-errors.h>
#include <ytnef.h>
}

namespace mailbox {
namespace {

// ---- standard output silenced ------------------------------------------------

ssize_t Discard(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }

// While it lives, what the process prints on standard output through stdio
// goes nowhere. glibc's stdout is a variable the program may set; the
// stream it held keeps its buffer, untouched, and is put back after. No
// descriptor is touched, so no system call is made.
class SilencedStdout {
 public:
  SilencedStdout() {
    cookie_io_functions_t sink = {};
    sink.write = Discard;
    sink_ = fopencookie(nullptr, "w", sink);
    if (!sink_) return;
    saved_ = stdout;
    stdout = sink_;
  }
  ~SilencedStdout() {
    if (!sink_) return;
    stdout = saved_;
    fclose(sink_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  FILE* sink_ = nullptr;
  FILE* saved_ = nullptr;
};

// The library's parse, freed whatever became of it.
class Parsed {
 public:
  Parsed() {
    TNEFInitialize(&tnef_);
    tnef_.Debug = 0;
  }
  ~Parsed() { TNEFFree(&tnef_); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  TNEFStruct* get() { return &tnef_; }

 private:
  TNEFStruct tnef_;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// ---- properties ------------------------------------------------------------------

const variableLength* Find(MAPIProps* props, unsigned type, unsigned id) {
  variableLength* found = MAPIFindProperty(props, PROP_TAG(type, id));
  return found == MAPI_UNDEFINED || !found || !found->data || found->size <= 0 ? nullptr : found;
}

// The bytes of a property, without the NULs that end a string.
std::string_view Bytes(const variableLength* v) {
  std::string_view bytes(reinterpret_cast<const char*>(v->data), static_cast<size_t>(v->size));
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

std::string ValidUtf8(std::string_view bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
    return std::string(bytes);
  }
  std::unique_ptr<char, decltype(&g_free)> made(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), g_free);
  return made ? std::string(made.get()) : std::string();
}

// 8-bit text in the stream's code page (attOemCodepage), else UTF-8 when
// it is valid UTF-8, else Windows-1252, as mail without a declared
// character set most often is.
std::string Text8(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  auto convert = [&](const char* charset, std::string* out) {
    gsize written = 0;
    std::unique_ptr<char, decltype(&g_free)> text(
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset, nullptr,
                  &written, nullptr),
        g_free);
    if (text) *out = ValidUtf8(std::string_view(text.get(), written));
    return text != nullptr;
  };
  std::string out;
  if (code_page != 0 && code_page != 65001 &&
      convert(("CP" + std::to_string(code_page)).c_str(), &out)) {
    return out;
  }
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
    return std::string(bytes);
  }
  return convert("WINDOWS-1252", &out) ? out : ValidUtf8(bytes);
}

// A string property of either width: the library turned UTF-16 into UTF-8
// (NUL-ended, in a buffer longer than the size it keeps).
std::string StringProperty(MAPIProps* props, unsigned id, unsigned code_page) {
  if (const variableLength* wide = Find(props, PT_UNICODE, id)) {
    const char* text = reinterpret_cast<const char*>(wide->data);
    return ValidUtf8(std::string_view(text, strlen(text)));
  }
  if (const variableLength* narrow = Find(props, PT_STRING8, id)) {
    return Text8(Bytes(narrow), code_page);
  }
  return {};
}

unsigned CodePage(const TNEFStruct& tnef) {
  if (tnef.CodePage.size < 4 || !tnef.CodePage.data) return 0;
  const BYTE* p = tnef.CodePage.data;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned>(p[3]) << 24);
}

// ---- the RTF body ----------------------------------------------------------------

uint32_t Le32(const BYTE* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// PR_RTF_COMPRESSED as RTF. Its header (sizes, a magic number) is checked
// here before the library decompresses: it trusts the sizes it reads, and
// reads a reference's two bytes without looking for the end of the input,
// so it is given a copy with room after the end. False when the header is
// wrong or the RTF would be larger than `room`.
bool Rtf(const variableLength* compressed, int64_t room, std::string* rtf) {
  constexpr uint32_t kCompressed = 0x75465a4c;    // "LZFu"
  constexpr uint32_t kUncompressed = 0x414c454d;  // "MELA"
  constexpr size_t kHeader = 16;
  const size_t size = static_cast<size_t>(compressed->size);
  if (size < kHeader) return false;
  const BYTE* p = compressed->data;
  const uint32_t stored = Le32(p), raw = Le32(p + 4), magic = Le32(p + 8);
  if (stored != size - 4 || static_cast<int64_t>(raw) > room) return false;
  if (magic == kUncompressed) {
    if (raw > size - kHeader) return false;
    rtf->assign(reinterpret_cast<const char*>(p + kHeader), raw);
    return true;
  }
  // Each byte of input gives at most 17 bytes of output.
  if (magic != kCompressed || raw > size * 17) return false;
  std::vector<BYTE> padded(p, p + size);
  padded.resize(size + 4, 0);
  variableLength copy;
  copy.data = padded.data();
  copy.size = compressed->size;
  int out_size = 0;
  const std::unique_ptr<BYTE, FreeDeleter> out(DecompressRTF(&copy, &out_size));
  if (!out || out_size < 0 || static_cast<uint32_t>(out_size) != raw) return false;
  rtf->assign(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(out_size));
  return true;
}

// Why the framing of a TNEF stream (MS-OXTNEF 2.1.3) is no safe input for
// libytnef; empty when it is. The stream: a signature and a key (6
// bytes), then attributes, each a level (1 byte), an attribute id (4), a
// length (4), the data and a checksum (2, the sum of the data's bytes),
// and fewer than 9 bytes after the last. The library reads an attribute
// that claims more bytes than are left as if they were zeros and goes on
// reading where it stood, and it keeps what some attributes give without
// freeing what the same attribute gave before, or files an attachment's
// attributes that come before any attachment began (attAttachRenddata)
// where it never frees them: so only a stream whose every attribute fits
// and sums right, and gives each such attribute once in its place, is
// handed to it. Otherwise a damaged or hostile stream could make a
// long-running gateway grow.
std::string FramingProblem(std::string_view bytes) {
  constexpr uint32_t kSignature = 0x223E9F78;
  static constexpr uint32_t kMessage[] = {attFrom, attBody, attMAPIProps, attOemCodepage,
                                          attOriginalMessageClass};
  static constexpr uint32_t kAttachment[] = {attAttachData, attAttachTitle, attAttachMetaFile,
                                             attAttachment};
  auto among = [](const auto& ids, uint32_t id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
  };
  const BYTE* p = reinterpret_cast<const BYTE*>(bytes.data());
  if (bytes.size() < 6 || Le32(p) != kSignature) return "it is no TNEF stream";
  std::vector<uint32_t> message, attachment;
  bool in_attachment = false;
  size_t at = 6;
  for (; bytes.size() - at >= 9;) {
    const uint32_t id = Le32(p + at + 1), length = Le32(p + at + 5);
    at += 9;
    if (length == 0) return "an attribute in it is empty (the file is damaged)";
    if (bytes.size() - at < 2 || length > bytes.size() - at - 2) {
      return "it ends early (the file is cut short)";
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += p[at + i];
    at += length;
    if ((sum & 0xFFFFu) != (p[at] | (static_cast<uint32_t>(p[at + 1]) << 8))) {
      return "a checksum in it does not match (the file is damaged)";
    }
    at += 2;
    if (id == attAttachRenddata) {
      in_attachment = true;
      attachment.clear();
    } else if (among(kAttachment, id)) {
      if (!in_attachment || among(attachment, id)) {
        return "an attribute in it comes twice or outside its place (the file is damaged)";
      }
      attachment.push_back(id);
    } else if (among(kMessage, id)) {
      if (among(message, id)) {
        return "an attribute in it comes twice (the file is damaged)";
      }
      message.push_back(id);
    }
  }
  return {};
}

std::string Problem(int code) {
  switch (code) {
    case YTNEF_NOT_TNEF_STREAM:
      return "it is no TNEF stream";
    case YTNEF_BAD_CHECKSUM:
      return "a checksum in it does not match (the file is damaged)";
    case YTNEF_ERROR_READING_DATA:
    case YTNEF_NO_KEY:
      return "it ends early or is damaged";
    case YTNEF_ERROR_IN_HANDLER:
      return "one of its attributes cannot be read";
    default:
      return "the TNEF library cannot read it (error " + std::to_string(code) + ")";
  }
}

// What a winmail.dat may still give: the mail's bound, less what it gave.
class Budget {
 public:
  explicit Budget(int64_t max_bytes) : left_(max_bytes) {}
  int64_t room() const { return left_; }
  // False once more was taken than the bound allows.
  bool Take(int64_t n) {
    left_ -= n;
    return left_ >= 0;
  }

 private:
  int64_t left_;
};

// The message's bodies: HTML, plain text and compressed RTF.
TnefResult TakeBodies(TNEFStruct* tnef, unsigned code_page, Budget* budget, TnefContent* content) {
  MAPIProps* message = &tnef->MapiProperties;
  if (const variableLength* html = Find(message, PT_BINARY, PR_BODY_HTML)) {
    content->html = Text8(Bytes(html), code_page);
  } else {
    content->html = StringProperty(message, PR_BODY_HTML, code_page);
  }
  content->text = StringProperty(message, PR_BODY, code_page);
  if (content->text.empty() && tnef->body.data && tnef->body.size > 0) {
    content->text = Text8(Bytes(&tnef->body), code_page);
  }
  if (!budget->Take(static_cast<int64_t>(content->html.size() + content->text.size()))) {
    return TnefResult::kTooLarge;
  }
  const variableLength* compressed = Find(message, PT_BINARY, PR_RTF_COMPRESSED);
  if (!compressed) return TnefResult::kOk;
  const SilencedStdout quiet;
  if (!Rtf(compressed, budget->room(), &content->rtf)) {
    if (compressed->size >= 16 && Le32(compressed->data + 4) > budget->room()) {
      return TnefResult::kTooLarge;
    }
    content->left_out.push_back("the RTF body, which cannot be decompressed");
  }
  budget->Take(static_cast<int64_t>(content->rtf.size()));
  return TnefResult::kOk;
}

std::string AttachmentName(Attachment* a, unsigned code_page) {
  std::string name = StringProperty(&a->MAPI, PR_ATTACH_LONG_FILENAME, code_page);
  if (name.empty()) name = StringProperty(&a->MAPI, PR_DISPLAY_NAME, code_page);
  if (name.empty() && a->Title.data && a->Title.size > 0) {
    name = Text8(Bytes(&a->Title), code_page);
  }
  return name;
}

// The attached files, under their long names; embedded objects are left
// out, and said to be.
TnefResult TakeFiles(TNEFStruct* tnef, unsigned code_page, const TnefLimits& limits, Budget* budget,
                     TnefContent* content) {
  for (Attachment* a = tnef->starting_attach.next; a; a = a->next) {
    std::string name = AttachmentName(a, code_page);
    if (Find(&a->MAPI, PT_OBJECT, PR_ATTACH_DATA_OBJ) ||
        Find(&a->MAPI, PT_BINARY, PR_ATTACH_DATA_OBJ)) {
      content->left_out.push_back(name.empty() ? "an embedded object"
                                               : "the embedded object '" + name + "'");
      continue;
    }
    if (!a->FileData.data || a->FileData.size <= 0) continue;
    if (static_cast<int64_t>(content->files.size()) >= limits.max_files) {
      return TnefResult::kTooManyFiles;
    }
    if (!budget->Take(a->FileData.size)) return TnefResult::kTooLarge;
    TnefFile file;
    file.name = std::move(name);
    std::string type = StringProperty(&a->MAPI, PR_ATTACH_MIME_TAG, code_page);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    file.mime_type = std::move(type);
    file.data.assign(reinterpret_cast<const char*>(a->FileData.data),
                     static_cast<size_t>(a->FileData.size));
    content->files.push_back(std::move(file));
  }
  return TnefResult::kOk;
}

// The library's reading of a stream whose framing was found safe; empty,
// or why it cannot be read.
std::string ParseWithLibrary(std::string_view bytes, int64_t max_bytes, TNEFStruct* tnef) {
  // The library refuses any attribute larger than this many megabytes.
  tnef->attachmentSize = static_cast<int>(std::clamp<int64_t>(max_bytes >> 20, 1, 2047));
  const SilencedStdout quiet;
  // The library only reads the memory it is given.
  const int code = TNEFParseMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                   static_cast<long>(bytes.size()), tnef);
  return code == 0 ? std::string() : Problem(code);
}

}  // namespace

TnefResult UnpackTnef(std::string_view bytes, const TnefLimits& limits, TnefContent* content,
                      std::string* problem) {
  *content = TnefContent();
  problem->clear();
  if (static_cast<int64_t>(bytes.size()) > limits.max_bytes) {
    *problem = "it is larger than the mail may be";
    return TnefResult::kTooLarge;
  }
  *problem = FramingProblem(bytes);
  Parsed parsed;
  if (problem->empty()) *problem = ParseWithLibrary(bytes, limits.max_bytes, parsed.get());
  if (!problem->empty()) return TnefResult::kUnreadable;
  const unsigned code_page = CodePage(*parsed.get());
  Budget budget(limits.max_bytes);
  TnefResult got = TakeBodies(parsed.get(), code_page, &budget, content);
  if (got == TnefResult::kOk) got = TakeFiles(parsed.get(), code_page, limits, &budget, content);
  if (got != TnefResult::kOk) return got;
  // A stream that ends where an attribute would begin reads without error;
  // one that gave nothing at all is better kept as the file it was.
  if (content->files.empty() && content->html.empty() && content->text.empty() &&
      content->rtf.empty() && content->left_out.empty()) {
    *problem = "it holds neither files nor text";
    return TnefResult::kUnreadable;
  }
  return TnefResult::kOk;
}

}  // namespace mailbox
