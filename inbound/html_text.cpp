// Layout: the entity table and its lookup; the block search for the bytes
// that need a decision, vectorised where the target has SSE2; the scan.
//
// The scan does not step byte by byte. For each block of 64 bytes it builds
// a bit mask of the bytes that can change anything ('<', '>', '&', CR, LF)
// and visits only those. Between two of them the bytes are either a run of
// text, copied with one append when the next decision comes, or the inside
// of a tag, passed over without being touched. The searches that leave the
// block (for the ';' of an entity, for "</style>") start where the scan
// stands and move it behind what they found, so no byte is searched twice
// and the whole scan stays linear, whatever the input.
#include "inbound/html_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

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

// Table order is kept as it has always been; no name is a prefix of
// another, so the order decides nothing.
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

inline const char* FindByte(const char* p, const char* end, char c) {
  if (p >= end) return nullptr;
  return static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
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
  // No input byte gives more than one output byte, so `capacity`, the
  // input's size, is never outgrown.
  explicit TextWriter(size_t capacity) { text_.reserve(capacity); }

  void Append(const char* bytes, size_t count) {
    if (text_.size() - used_ < count) Grow(count);
    std::memcpy(text_.data() + used_, bytes, count);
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
        text_.size() - used_ >= kShort) {
      std::memcpy(text_.data() + used_, bytes, kShort);
      used_ += count;
      return;
    }
    Append(bytes, count);
  }

  std::string Finish() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  static constexpr size_t kAhead = 64 * 1024;

  void Grow(size_t count) {
    text_.resize(std::max(used_ + count, std::min(text_.capacity(), used_ + count + kAhead)));
  }

  std::string text_;
  size_t used_ = 0;
};

// Handles the '&' at *p with no bracket open: appends the entity's byte, or
// '?' when the table has no such name. Returns the byte behind the ';' that
// ends the entity or the dropped text, or nullptr when no ';' follows and
// the scan ends.
const char* ReplaceEntity(const char* p, const char* end, TextWriter* out) {
  const char* window_end = p + std::min<std::ptrdiff_t>(end - p, kMaxEntityLength);
  const char* semicolon = FindByte(p + 1, window_end, ';');
  if (semicolon != nullptr) {
    const int byte = LookUpEntity(p, static_cast<size_t>(semicolon + 1 - p));
    if (byte >= 0) {
      out->Append(static_cast<char>(byte));
      return semicolon + 1;
    }
  }
  out->Append('?');
  // The window held no ';', so the search goes on behind it rather than
  // over it again.
  if (semicolon == nullptr) semicolon = FindByte(window_end, end, ';');
  return semicolon == nullptr ? nullptr : semicolon + 1;
}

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

}  // namespace

std::string HtmlToText(std::string_view html) {
  // Every output byte stands for at least one input byte of its own (CR LF
  // for the two bytes "<b", "<p" or "<d"), so the output never outgrows the
  // input and one allocation serves.
  TextWriter out(html.size());

  const char* const end = html.data() + html.size();
  size_t open_brackets = 0;
  // While no bracket is open: the first byte of text not yet copied.
  const char* text_from = html.data();
  // The byte behind the last skipped style block. A '<' there is not tested
  // for line-break tags or another "<style".
  const char* after_style = nullptr;

  const char* block = html.data();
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
            out.AppendRun(text_from, static_cast<size_t>(at - text_from), end);
            text_from = ReplaceEntity(at, end, &out);
            if (text_from == nullptr) return Trimmed(out.Finish());
            // The entity may reach into the next block; go on behind it.
            next_block = text_from;
            events = 0;
          }
          break;
        default: {  // '<'
          if (open_brackets == 0)
            out.AppendRun(text_from, static_cast<size_t>(at - text_from), end);
          const Tag tag = ClassifyTag(at, end);
          if (at != after_style) {
            if (tag == Tag::kLineBreak) out.Append("\r\n", 2);
            if (tag == Tag::kStyle) {
              // The block's own brackets do not count.
              const size_t close = html.find("</style>", static_cast<size_t>(at - html.data()));
              if (close == std::string_view::npos) return Trimmed(out.Finish());
              after_style = html.data() + close + 8;
              text_from = after_style;
              next_block = after_style;
              events = 0;
              break;
            }
          }
          ++open_brackets;
          if (tag == Tag::kHtmlEnd) return Trimmed(out.Finish());
          break;
        }
      }
    }
    block = next_block;
  }
  if (open_brackets == 0) out.Append(text_from, static_cast<size_t>(end - text_from));
  return Trimmed(out.Finish());
}

}  // namespace inbound
