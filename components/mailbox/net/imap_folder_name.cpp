#include "components/mailbox/net/imap_folder_name.h"

#include <cstdint>
#include <cstdio>

namespace mailbox {
namespace {

// The base64 of modified UTF-7: RFC 2045's letters with ',' for '/'.
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int LetterValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

bool StandsForItself(uint32_t c) { return c >= 0x20 && c <= 0x7e; }

// The code point at text[*at] into *c, *at moved past it; false for
// anything that is not a whole, shortest, non-surrogate UTF-8 sequence.
bool NextCodePoint(std::string_view text, size_t* at, uint32_t* c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*at);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    *c = lead;
    ++*at;
    return true;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    least = 0x80;
    *c = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    least = 0x800;
    *c = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    least = 0x10000;
    *c = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() - *at < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(*at + i);
    if ((next & 0xc0) != 0x80) return false;
    *c = (*c << 6) | (next & 0x3f);
  }
  if (*c < least || *c > 0x10ffff || (*c >= 0xd800 && *c <= 0xdfff)) return false;
  *at += length;
  return true;
}

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xc0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xe0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// UTF-16 units into base64 letters, six bits at a time.
class Base64Run {
 public:
  explicit Base64Run(std::string* out) : out_(out) {}
  void Unit(uint32_t unit) {
    bits_ = (bits_ << 16) | unit;
    count_ += 16;
    while (count_ >= 6) {
      count_ -= 6;
      *out_ += kLetters[(bits_ >> count_) & 0x3f];
    }
  }
  // The last bits padded with zeros, and the '-' that ends the run.
  void End() {
    if (count_ > 0) *out_ += kLetters[(bits_ << (6 - count_)) & 0x3f];
    *out_ += '-';
    bits_ = 0;
    count_ = 0;
  }

 private:
  std::string* out_;
  uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

bool EncodeFolderName(std::string_view utf8, std::string* mutf7) {
  mutf7->clear();
  Base64Run run(mutf7);
  bool in_run = false;
  for (size_t at = 0; at < utf8.size();) {
    uint32_t c = 0;
    if (!NextCodePoint(utf8, &at, &c)) return false;
    if (StandsForItself(c)) {
      if (in_run) run.End();
      in_run = false;
      *mutf7 += static_cast<char>(c);
      if (c == '&') *mutf7 += '-';
      continue;
    }
    if (!in_run) *mutf7 += '&';
    in_run = true;
    if (c >= 0x10000) {
      run.Unit(0xd800 + ((c - 0x10000) >> 10));
      run.Unit(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      run.Unit(c);
    }
  }
  if (in_run) run.End();
  return true;
}

namespace {

// One UTF-16 unit of a run into *utf8, a high surrogate waiting in *high
// for its low one; false for a unit EncodeFolderName would not have written.
bool TakeUnit(uint32_t unit, uint32_t* high, std::string* utf8) {
  if (*high != 0) {
    if (unit < 0xdc00 || unit > 0xdfff) return false;
    AppendUtf8(0x10000 + ((*high - 0xd800) << 10) + (unit - 0xdc00), utf8);
    *high = 0;
    return true;
  }
  if (unit >= 0xd800 && unit <= 0xdbff) {
    *high = unit;
    return true;
  }
  if ((unit >= 0xdc00 && unit <= 0xdfff) || StandsForItself(unit)) return false;
  AppendUtf8(unit, utf8);
  return true;
}

// The letters of one base64 run (between '&' and '-') as UTF-8 appended to
// *utf8: at least one unit, no half pair, and fewer than six bits left over,
// all zero.
bool DecodeRun(std::string_view letters, std::string* utf8) {
  uint32_t bits = 0, high = 0;
  int count = 0;
  bool any = false;
  for (char letter : letters) {
    const int value = LetterValue(letter);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count < 16) continue;
    count -= 16;
    const uint32_t unit = (bits >> count) & 0xffff;
    bits &= (1u << count) - 1;
    any = true;
    if (!TakeUnit(unit, &high, utf8)) return false;
  }
  return any && high == 0 && count < 6 && bits == 0;
}

}  // namespace

bool DecodeFolderName(std::string_view mutf7, std::string* utf8) {
  utf8->clear();
  bool after_run = false;  // the last thing read was a base64 run
  for (size_t at = 0; at < mutf7.size();) {
    const char c = mutf7[at];
    if (!StandsForItself(static_cast<unsigned char>(c))) return false;
    const bool ampersand = c == '&' && at + 1 < mutf7.size() && mutf7[at + 1] == '-';
    if (c != '&' || ampersand) {
      *utf8 += c;
      at += ampersand ? 2 : 1;
      after_run = false;
      continue;
    }
    // The encoder writes neighbouring characters as one run; "&-" is '&'.
    const size_t end = mutf7.find('-', at + 1);
    if (after_run || end == std::string_view::npos ||
        !DecodeRun(mutf7.substr(at + 1, end - at - 1), utf8)) {
      return false;
    }
    at = end + 1;
    after_run = true;
  }
  return true;
}

bool UsableFolderName(std::string_view utf8, std::string* why) {
  why->clear();
  if (utf8.empty()) {
    *why = "is empty";
    return false;
  }
  for (size_t at = 0; at < utf8.size();) {
    uint32_t c = 0;
    if (!NextCodePoint(utf8, &at, &c)) {
      *why = "is not UTF-8 text (write the name in UTF-8)";
      return false;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      *why = std::string("holds a control character (") + code + ")";
      return false;
    }
  }
  return true;
}

}  // namespace mailbox
