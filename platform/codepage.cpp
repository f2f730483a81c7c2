/*
 * Converts between single-byte code-page text, UTF-16 and UTF-8 by decoding the input into code
 * points and encoding them again. Each byte is its own code point except 0x80..0x9F, which go
 * through the 32-entry table, and the reverse falls back to '?' for a code point it cannot place.
 * Malformed input decodes to U+FFFD, which the code page writes as '?'.
 */
#include "platform/codepage.h"

#include <cstdint>

namespace platform {
namespace {

// 0x80..0x9F; the rest of the code page is Latin-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t ByteToUnit(unsigned char b) {
  return (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : static_cast<char16_t>(b);
}

char CodePointToByte(uint32_t cp) {
  // A code point in 0x80..0x9F reaches the table search, so it maps back only if the table holds
  // it.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Decodes one code point from UTF-16 at *i; a lone surrogate gives U+FFFD.
uint32_t NextFromWide(std::u16string_view w, size_t* i) {
  uint32_t u = w[(*i)++];
  // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600.
  if (u >= 0xD800 && u < 0xDC00 && *i < w.size() && w[*i] >= 0xDC00 && w[*i] < 0xE000) {
    return 0x10000 + ((u - 0xD800) << 10) + (w[(*i)++] - 0xDC00);
  }
  // Either surrogate standing alone falls here, with only one unit consumed.
  if (u >= 0xD800 && u < 0xE000) return 0xFFFD;
  return u;
}

// Decodes one code point from UTF-8 at *i; a malformed sequence consumes one
// byte and gives U+FFFD.
uint32_t NextFromUtf8(std::string_view s, size_t* i) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  // Continuation bytes 80..BF and the overlong leads C0 and C1 get length 0.
  int len = (b0 >= 0xF0 && b0 < 0xF5) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC2 && b0 < 0xE0) ? 2 : 0;
  // Bytes F5..FF would otherwise fall into the three-byte branch above.
  if (b0 >= 0xF5) len = 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: 0x7F >> 2 = 0x1F for a two-byte lead, 0x7F >> 4 = 0x07 for
  // a four-byte one.
  uint32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    // On a bad continuation byte only the lead is consumed, so the next call starts again at that
    // byte.
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (E0 80 80 decodes to 0, below kMin[3] = 0x800), values past U+10FFFF
  // and encoded surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
    ++*i;
    return 0xFFFD;
  }
  *i += len;
  return cp;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendWide(std::u16string* out, uint32_t cp) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    // Splits the remainder into two 10-bit halves, so 0x1F600 gives D83D DE00.
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string AnsiToWide(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    if (c == '\0') break;
    out.push_back(ByteToUnit(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string WideToAnsi(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size();) {
    if (wide[i] == 0) break;
    out.push_back(CodePointToByte(NextFromWide(wide, &i)));
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    if (c == '\0') break;
    AppendUtf8(&out, ByteToUnit(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    if (utf8[i] == '\0') break;
    out.push_back(CodePointToByte(NextFromUtf8(utf8, &i)));
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  // There is no null check here, so a null byte is copied into the result like any other
  // character.
  for (size_t i = 0; i < utf8.size();) AppendWide(&out, NextFromUtf8(utf8, &i));
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size();) AppendUtf8(&out, NextFromWide(wide, &i));
  return out;
}

}  // namespace platform
