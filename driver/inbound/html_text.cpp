// Layout: the driver's own entity table and its lookup; references beyond
// it (HTML's names, numbers); the block search for the bytes that need a
// decision, vectorised where the target has SSE2; the scan.
//
// The scan does not step byte by byte. For each block of 64 bytes it builds
// a bit mask of the bytes that can change anything ('<', '>', '&', CR, LF)
// and visits only those. Between two of them the bytes are either a run of
// text, copied with one append when the next decision comes, or the inside
// of a tag, passed over without being touched. The searches that leave the
// block (for "</style>", for the end of a reference) start where the scan
// stands and move it behind what they found, so no byte is searched twice
// and the whole scan stays linear, whatever the input.
//
// The same code serves a body held whole and one fed in pieces: a decision
// that needs bytes behind the piece (a tag's first seven bytes, a reference
// up to its ';', the "</style>" that ends a block) stops the piece there,
// and the caller hands those bytes back with the next piece. The state that
// outlives a piece is the bracket count and two flags.
#include "driver/inbound/html_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "driver/inbound/html_references.h"
#include "platform/codepage.h"
#include "platform/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace inbound {
namespace {

// ---------------------------------------------------------------------------
// Entities

struct Entity {
  std::string_view name;  // from '&' to ';', at most 8 bytes
  unsigned char byte;     // Windows-1252
};

// The driver's own table, older than its reading of HTML's full set. Faxes
// have gone out with these bytes for years, and a fax that changes look from
// one day to the next is a support call, so where HTML would say otherwise
// the table wins: "&nbsp;" stays a plain blank.
constexpr Entity kEntities[] = {
    {"&nbsp;", 0x20},   {"&quot;", 0x22},   {"&middot;", 0xB7}, {"&amp;", 0x26},
    {"&pound;", 0xA3},  {"&cent;", 0xA2},   {"&para;", 0xB6},   {"&gt;", 0x3E},
    {"&lt;", 0x3C},     {"&iexcl;", 0xA1},  {"&iquest;", 0xBF}, {"&laquo;", 0xAB},
    {"&raquo;", 0xBB},  {"&copy;", 0xA9},   {"&divide;", 0xF7}, {"&#181;", 0xB5},
    {"&plusmn;", 0xB1}, {"&reg;", 0xAE},    {"&sect;", 0xA7},   {"&yen;", 0xA5},
    {"&aacute;", 0xE1}, {"&Aacute;", 0xC1}, {"&agrave;", 0xE0}, {"&Agrave;", 0xC0},
    {"&acirc;", 0xE2},  {"&Acirc;", 0xC2},  {"&aring;", 0xE5},  {"&Aring;", 0xC5},
    {"&atilde;", 0xE3}, {"&Atilde;", 0xC3}, {"&auml;", 0xE4},   {"&Auml;", 0xC4},
    {"&aelig;", 0xE6},  {"&AElig;", 0xC6},  {"&ccedil;", 0xE7}, {"&Ccedil;", 0xC7},
    {"&eacute;", 0xE9}, {"&Eacute;", 0xC9}, {"&egrave;", 0xE8}, {"&Egrave;", 0xC8},
    {"&ecirc;", 0xEA},  {"&Ecirc;", 0xCA},  {"&euml;", 0xEB},   {"&Euml;", 0xCB},
    {"&iacute;", 0xED}, {"&Iacute;", 0xCD}, {"&igrave;", 0xEC}, {"&Igrave;", 0xCC},
    {"&icirc;", 0xEE},  {"&Icirc;", 0xCE},  {"&iuml;", 0xEF},   {"&Iuml;", 0xCF},
    {"&ntilde;", 0xF1}, {"&Ntilde;", 0xD1}, {"&oacute;", 0xF3}, {"&Oacute;", 0xD3},
    {"&ograve;", 0xF2}, {"&Ograve;", 0xD2}, {"&ocirc;", 0xF4},  {"&Ocirc;", 0xD4},
    {"&oslash;", 0xF8}, {"&Oslash;", 0xD8}, {"&otilde;", 0xF5}, {"&Otilde;", 0xD5},
    {"&ouml;", 0xF6},   {"&Ouml;", 0xD6},   {"&szlig;", 0xDF},  {"&uacute;", 0xFA},
    {"&Uacute;", 0xDA}, {"&ugrave;", 0xF9}, {"&Ugrave;", 0xD9}, {"&ucirc;", 0xFB},
    {"&Ucirc;", 0xDB},  {"&uuml;", 0xFC},   {"&Uuml;", 0xDC},   {"&yuml;", 0xFF},
    {"&#180;", 0xB4},   {"&#96;", 0x60},    {"&deg;", 0xB0},    {"&sup2;", 0xB2},
    {"&sup3;", 0xB3},   {"&sup1;", 0xB9},   {"&micro;", 0xB5},  {"&cedil;", 0xB8},
    {"&ordm;", 0xBA},   {"&frac14;", 0xBC}, {"&frac12;", 0xBD}, {"&frac34;", 0xBE},
    {"&#338;", 0x8C},   {"&#339;", 0x9C},   {"&#352;", 0x8A},   {"&#353;", 0x9A},
    {"&#376;", 0x9F},   {"&#402;", 0x83},   {"&#8211;", 0x96},  {"&#8212;", 0x97},
    {"&#8216;", 0x91},  {"&#8217;", 0x92},  {"&#8218;", 0x82},  {"&#8220;", 0x93},
    {"&#8221;", 0x94},  {"&#8222;", 0x84},  {"&#8224;", 0x86},  {"&#8225;", 0x87},
    {"&#8226;", 0x95},  {"&#8230;", 0x85},  {"&#8240;", 0x89},  {"&#8364;", 0x80},
    {"&euro;", 0x80},   {"&#8482;", 0x99},
};
constexpr size_t kEntityCount = sizeof(kEntities) / sizeof(kEntities[0]);
static_assert(kEntityCount == 110);
constexpr size_t kMaxEntityLength = 8;

// A name of at most 8 bytes packed into one integer, so a lookup compares
// integers instead of strings.
constexpr uint64_t PackName(const char* name, size_t length) {
  uint64_t key = 0;
  for (size_t i = 0; i < length; ++i)
    key |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return key;
}

struct EntityKey {
  uint64_t key;
  unsigned char byte;
};

constexpr std::array<EntityKey, kEntityCount> SortedEntityKeys() {
  std::array<EntityKey, kEntityCount> keys{};
  for (size_t i = 0; i < kEntityCount; ++i) {
    keys[i] = {PackName(kEntities[i].name.data(), kEntities[i].name.size()), kEntities[i].byte};
    for (size_t j = i; j > 0 && keys[j - 1].key > keys[j].key; --j) {
      const EntityKey swap = keys[j - 1];
      keys[j - 1] = keys[j];
      keys[j] = swap;
    }
  }
  return keys;
}
constexpr std::array<EntityKey, kEntityCount> kEntityKeys = SortedEntityKeys();

constexpr bool NamesAreWellFormed() {
  for (const Entity& e : kEntities) {
    if (e.name.size() < 4 || e.name.size() > kMaxEntityLength) return false;
    if (e.name.front() != '&' || e.name.find(';') != e.name.size() - 1) return false;
  }
  for (size_t i = 1; i < kEntityCount; ++i) {
    if (kEntityKeys[i - 1].key == kEntityKeys[i].key) return false;
  }
  return true;
}
// A name holds one ';', its last byte, so the only candidate at an '&' is
// the text up to the first ';' behind it.
static_assert(NamesAreWellFormed());

// The byte of the table entry named by [name, name + length), or -1.
int LookUpEntity(const char* name, size_t length) {
  const uint64_t key = PackName(name, length);
  const auto* it =
      std::lower_bound(kEntityKeys.begin(), kEntityKeys.end(), key,
                       [](const EntityKey& entry, uint64_t wanted) { return entry.key < wanted; });
  if (it == kEntityKeys.end() || it->key != key) return -1;
  return it->byte;
}

// ---------------------------------------------------------------------------
// References beyond the table

// Between the '&' and the ';' of a reference; HTML's longest name has 31.
constexpr size_t kMaxReferenceBody = 32;

// The code page's byte for a character, or '?' where it has none.
char CodePointToAnsi(uint32_t code_point) {
  if (code_point == 0 || code_point > 0xFFFF) return '?';
  const char16_t unit = static_cast<char16_t>(code_point);
  const std::string ansi = platform::WideToAnsi(std::u16string_view(&unit, 1));
  return ansi.size() == 1 ? ansi[0] : '?';
}

// The byte for "&#" followed by `digits` (decimal, or hex with `hex`).
char NumericReferenceByte(std::string_view digits, bool hex) {
  uint32_t value = 0;
  for (const char c : digits) {
    const uint32_t digit = c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return '?';
  }
  // HTML reads the numbers 128 to 159, C1 controls in Unicode, as the
  // Windows-1252 bytes they are in mail written on Windows: "&#150;" is an
  // en dash. That byte is already what the text wants.
  if (value >= 0x80 && value <= 0x9F) return static_cast<char>(value);
  if (value >= 0xD800 && value <= 0xDFFF) return '?';
  return CodePointToAnsi(value);
}

// The byte for a name HTML defines, or '?'.
char NamedReferenceByte(std::string_view name) {
  size_t low = 0;
  size_t high = kHtmlReferenceCount;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const size_t from = kHtmlReferenceOffsets[middle];
    const std::string_view candidate(kHtmlReferenceNames + from,
                                     kHtmlReferenceOffsets[middle + 1] - from - 1);
    const int order = candidate.compare(name);
    if (order == 0) return CodePointToAnsi(kHtmlReferenceCodePoints[middle]);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return '?';
}

// What each byte may be part of: a name, a decimal number, a hex number.
constexpr uint8_t kNameByte = 1;
constexpr uint8_t kDecimalByte = 2;
constexpr uint8_t kHexByte = 4;
constexpr std::array<uint8_t, 256> ByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = '0'; c <= '9'; ++c) classes[c] = kNameByte | kDecimalByte | kHexByte;
  for (int c = 'a'; c <= 'z'; ++c) {
    classes[c] = kNameByte | (c <= 'f' ? kHexByte : 0);
    classes[c - 'a' + 'A'] = classes[c];
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kByteClasses = ByteClasses();

enum class Reference { kReplaced, kNotOne, kNeedMore };

// Looks at the '&' at `at`. kReplaced: *byte is what the reference becomes
// and *after the byte behind its ';'. kNotOne: the '&' is plain text.
// kNeedMore: the piece ends before that could be told (never when `last`).
// Kept out of the scan's loop: references are rare beside tags and text.
__attribute__((noinline)) Reference ReadReference(const char* at, const char* end, bool last,
                                                  char* byte, const char** after) {
  const char* p = at + 1;
  bool numeric = false;
  bool hex = false;
  if (p < end && *p == '#') {
    numeric = true;
    ++p;
    if (p < end && (*p | 0x20) == 'x') {
      hex = true;
      ++p;
    }
  }
  const char* const body_end = at + 1 + std::min<std::ptrdiff_t>(end - at - 1, kMaxReferenceBody);
  const char* const first = p;
  const uint8_t wanted = !numeric ? kNameByte : hex ? kHexByte : kDecimalByte;
  while (p < body_end && (kByteClasses[static_cast<unsigned char>(*p)] & wanted) != 0) ++p;
  if (p == end) return last ? Reference::kNotOne : Reference::kNeedMore;
  if (*p != ';' || p == first) return Reference::kNotOne;

  *after = p + 1;
  const size_t length = static_cast<size_t>(p + 1 - at);
  if (length <= kMaxEntityLength) {
    const int known = LookUpEntity(at, length);
    if (known >= 0) {
      *byte = static_cast<char>(known);
      return Reference::kReplaced;
    }
  }
  const std::string_view body(first, static_cast<size_t>(p - first));
  *byte = numeric ? NumericReferenceByte(body, hex) : NamedReferenceByte(body);
  return Reference::kReplaced;
}

// ---------------------------------------------------------------------------
// Byte searches

// Bit i is set when block[i] is a byte the scan must look at: '<', '>',
// '&', CR or LF. Everything else is either copied in bulk or skipped in
// bulk, depending on whether a bracket is open.
constexpr size_t kBlock = 64;

inline bool IsEvent(char c) { return c == '<' || c == '>' || c == '&' || c == '\r' || c == '\n'; }

#if defined(__SSE2__)
inline uint64_t EventMask16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // '<' (0x3C) and '>' (0x3E) differ only in bit 1, so one compare finds both.
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i amp = _mm_cmpeq_epi8(x, _mm_set1_epi8('&'));
  const __m128i cr = _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'));
  const __m128i lf = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
  const __m128i any = _mm_or_si128(_mm_or_si128(angle, amp), _mm_or_si128(cr, lf));
  return static_cast<uint16_t>(_mm_movemask_epi8(any));
}
#endif

// The events of the kBlock bytes from p; p + kBlock must not pass the end.
inline uint64_t FullBlockEvents(const char* p) {
#if defined(__SSE2__)
  return EventMask16(p) | EventMask16(p + 16) << 16 | EventMask16(p + 32) << 32 |
         EventMask16(p + 48) << 48;
#else
  uint64_t mask = 0;
  for (size_t i = 0; i < kBlock; ++i) mask |= uint64_t{IsEvent(p[i])} << i;
  return mask;
#endif
}

// The events of the bytes from p up to the block's size or the end.
inline uint64_t BlockEvents(const char* p, const char* end) {
  if (static_cast<size_t>(end - p) >= kBlock) return FullBlockEvents(p);
  uint64_t mask = 0;
  for (size_t i = 0; p + i < end; ++i) mask |= uint64_t{IsEvent(p[i])} << i;
  return mask;
}

template <size_t N>
inline bool StartsWith(const char* p, const char* end, const char (&literal)[N]) {
  return static_cast<size_t>(end - p) >= N - 1 && std::memcmp(p, literal, N - 1) == 0;
}

enum class Tag { kOther, kLineBreak, kStyle, kHtmlEnd };

// What the text at the '<' at p begins with. Most tags are told apart by
// their second byte alone.
inline Tag ClassifyTag(const char* p, const char* end) {
  if (end - p < 2) return Tag::kOther;
  switch (p[1]) {
    case 'p':
      return Tag::kLineBreak;
    case 'b':
      return StartsWith(p, end, "<br") ? Tag::kLineBreak : Tag::kOther;
    case 'd':
      return StartsWith(p, end, "<div") ? Tag::kLineBreak : Tag::kOther;
    case 's':
      return StartsWith(p, end, "<style") ? Tag::kStyle : Tag::kOther;
    case '/':
      return StartsWith(p, end, "</html>") ? Tag::kHtmlEnd : Tag::kOther;
    default:
      return Tag::kOther;
  }
}

// ---------------------------------------------------------------------------
// The scan

// The output, written through a cursor into a string sized just ahead of
// it. A std::string append per run costs more than the scan around it, and
// sizing the whole string up front would zero (and make resident) as much
// memory as the input, however little text it holds.
class TextWriter {
 public:
  // No input byte gives more than one output byte, so `input_size` more
  // bytes than *text holds are never outgrown.
  TextWriter(std::string* text, size_t input_size) : text_(*text), used_(text->size()) {
    text_.reserve(used_ + input_size);
    Refresh();
  }
  ~TextWriter() { text_.resize(used_); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void Append(const char* bytes, size_t count) {
    if (size_ - used_ < count) Grow(count);
    std::memcpy(data_ + used_, bytes, count);
    used_ += count;
  }
  void Append(char byte) { Append(&byte, 1); }

  // As Append, for a run of the input that ends at or before input_end.
  // Most runs between tags are short; copying a fixed 32 bytes, and then
  // counting only the run, is cheaper than a call to memcpy. The bytes
  // written past the run are overwritten by what follows or cut off.
  void AppendRun(const char* bytes, size_t count, const char* input_end) {
    constexpr size_t kShort = 32;
    if (count <= kShort && static_cast<size_t>(input_end - bytes) >= kShort &&
        size_ - used_ >= kShort) {
      std::memcpy(data_ + used_, bytes, kShort);
      used_ += count;
      return;
    }
    Append(bytes, count);
  }

 private:
  static constexpr size_t kAhead = 64 * 1024;

  void Grow(size_t count) {
    text_.resize(std::max(used_ + count, std::min(text_.capacity(), used_ + count + kAhead)));
    Refresh();
  }
  // The string's pointer and size are kept here, where the bytes written
  // through them cannot be taken to change them.
  void Refresh() {
    data_ = text_.data();
    size_ = text_.size();
  }

  std::string& text_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t used_;
};

std::string Trimmed(std::string text) {
  const std::string_view kept = platform::Trim(text);
  const size_t first = static_cast<size_t>(kept.data() - text.data());
  text.erase(first + kept.size());
  text.erase(0, first);
  // The buffer was sized for the whole input; do not hand a mostly empty
  // one to the caller.
  if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
  return text;
}

// The longest tag start ClassifyTag looks at, "</html>".
constexpr size_t kTagLookahead = 7;
// The bytes of a piece that may still hold the start of "</style>".
constexpr size_t kStyleEndTail = 7;
static_assert(HtmlScan::kMaxUnused >= kMaxReferenceBody + 2);

inline const char* FindStyleEnd(const char* from, const char* end) {
  const std::string_view rest(from, static_cast<size_t>(end - from));
  const size_t close = rest.find("</style>");
  return close == std::string_view::npos ? nullptr : from + close;
}

}  // namespace

size_t HtmlScan::Scan(std::string_view piece, bool last, std::string* text) {
  // The whole body at once, the common case, runs without the checks for
  // the end of a piece.
  return last ? ScanPiece<true>(piece, text) : ScanPiece<false>(piece, text);
}

template <bool last>
size_t HtmlScan::ScanPiece(std::string_view piece, std::string* text) {
  if (ended_) return piece.size();
  TextWriter out(text, piece.size());

  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  // The byte behind the last skipped style block. A '<' there is not tested
  // for line-break tags or another "<style".
  const char* after_style = after_style_ ? begin : nullptr;
  after_style_ = false;
  const char* block = begin;

  if (in_style_) {
    const char* close = FindStyleEnd(begin, end);
    if (close == nullptr) {
      if (last) ended_ = true;
      return last ? piece.size() : piece.size() - std::min(piece.size(), kStyleEndTail);
    }
    in_style_ = false;
    after_style = close + 8;
    block = after_style;
  }
  // While no bracket is open: the first byte of text not yet copied.
  const char* text_from = block;

  // A '<' from here on needs bytes behind the piece to be told apart.
  const char* const tag_stop =
      last ? end : end - std::min<std::ptrdiff_t>(end - begin, kTagLookahead - 1);

  // Kept in a local while the scan runs: the bytes written to the text may
  // not be taken to change it.
  size_t open_brackets = open_brackets_;

  // Stops the piece at `at`, before a decision that needs what follows.
  auto stop_at = [&](const char* at) {
    if (open_brackets == 0) out.Append(text_from, static_cast<size_t>(at - text_from));
    open_brackets_ = open_brackets;
    after_style_ = at == after_style;
    return static_cast<size_t>(at - begin);
  };

  while (block < end) {
    uint64_t events = BlockEvents(block, end);
    const char* next_block = block + kBlock;
    while (events != 0) {
      const char* const at = block + __builtin_ctzll(events);
      events &= events - 1;
      switch (*at) {
        case '>':
          // With no bracket open a '>' is text and stays in the run.
          if (open_brackets > 0 && --open_brackets == 0) text_from = at + 1;
          break;
        case '\r':
        case '\n':
          if (open_brackets == 0) {
            out.AppendRun(text_from, static_cast<size_t>(at - text_from), end);
            text_from = at + 1;
          }
          break;
        case '&':
          if (open_brackets == 0) {
            char byte = 0;
            const char* after = nullptr;
            switch (ReadReference(at, end, last, &byte, &after)) {
              case Reference::kReplaced:
                out.AppendRun(text_from, static_cast<size_t>(at - text_from), end);
                out.Append(byte);
                // A reference holds none of the bytes the mask marks, so
                // the events behind it stand as they are.
                text_from = after;
                break;
              case Reference::kNotOne:
                break;
              case Reference::kNeedMore:
                return stop_at(at);
            }
          }
          break;
        default: {  // '<'
          if (!last && at >= tag_stop) return stop_at(at);
          if (open_brackets == 0)
            out.AppendRun(text_from, static_cast<size_t>(at - text_from), end);
          const Tag tag = ClassifyTag(at, end);
          if (at != after_style) {
            if (tag == Tag::kLineBreak) out.Append("\r\n", 2);
            if (tag == Tag::kStyle) {
              // The block's own brackets do not count.
              const char* close = FindStyleEnd(at, end);
              if (close == nullptr) {
                if (last) {
                  ended_ = true;
                  return piece.size();
                }
                in_style_ = true;
                open_brackets_ = open_brackets;
                return static_cast<size_t>(
                    std::max(at, end - std::min<std::ptrdiff_t>(end - begin, kStyleEndTail)) -
                    begin);
              }
              after_style = close + 8;
              text_from = after_style;
              next_block = after_style;
              events = 0;
              break;
            }
          }
          ++open_brackets;
          if (tag == Tag::kHtmlEnd) {
            open_brackets_ = open_brackets;
            ended_ = true;
            return piece.size();
          }
          break;
        }
      }
    }
    block = next_block;
  }
  if (open_brackets == 0) out.Append(text_from, static_cast<size_t>(end - text_from));
  open_brackets_ = open_brackets;
  // A style block that ends the piece: the next piece's first byte is the
  // one behind it.
  after_style_ = after_style == end && !last;
  if (last && after_style == end) ended_ = true;
  return piece.size();
}

std::string HtmlToText(std::string_view html) {
  // Every output byte stands for at least one input byte of its own (CR LF
  // for the two bytes "<b", "<p" or "<d"), so the output never outgrows the
  // input and one allocation serves.
  std::string text;
  HtmlScan().Scan(html, true, &text);
  return Trimmed(std::move(text));
}

}  // namespace inbound
