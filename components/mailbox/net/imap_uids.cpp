/*
 * Reads pieces of IMAP replies and writes one SEARCH date. ParseUidSet, FindCopyUid and CopiedTo
 * turn a COPYUID response code into paired UID ranges and map a source UID to its copy.
 * UntaggedCount and ResponseCodeNumber pick counts such as EXISTS and codes such as [UIDNEXT n]
 * out of single lines. ThrottleBackoff spots a throttling refusal and its suggested wait.
 * ParseInternalDate and SearchDate convert between IMAP dates and seconds. All number reading goes
 * through ReadNumber, which stops at a caller's maximum rather than wrapping, and all keyword
 * matching goes through the case-blind FindNoCase.
 */
#include "components/mailbox/net/imap_uids.h"

#include <cctype>

#include "components/mailbox/civil_time.h"

namespace mailbox {
namespace {

// The byte is cast to unsigned char first, because std::toupper of a negative char value is
// undefined.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Where `needle` first occurs in `text`, ignoring case; npos when nowhere.
size_t FindNoCase(std::string_view text, std::string_view needle) {
  // An empty needle is found at 0.
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < needle.size() && Upper(text[at + i]) == Upper(needle[i])) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

// A whole decimal number of `text` at *at, advancing past it; at most
// `max`. False when none is there or it is larger.
bool ReadNumber(std::string_view text, size_t* at, uint64_t max, uint64_t* value) {
  const size_t start = *at;
  uint64_t v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    // Checked before it is computed: a number past 64 bits must not wrap
    // round into a small one.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
    ++*at;
  }
  // No digit at all leaves *at where it was; a number past `max` may leave *at inside it.
  if (*at == start) return false;
  *value = v;
  return true;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Expect(std::string_view text, size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

// "17-Jul-1996" (the day may be "7") into the date of *t.
bool ReadDate(std::string_view text, size_t* at, CivilTime* t) {
  if (!ReadDigits(text, at, 2, &t->day) && !ReadDigits(text, at, 1, &t->day)) return false;
  if (!Expect(text, at, '-')) return false;
  int month = 0;
  while (month < 12 && text.substr(*at, 3) != kMonths[month]) ++month;
  if (month == 12) return false;
  t->month = month + 1;
  *at += 3;
  return Expect(text, at, '-') && ReadDigits(text, at, 4, &t->year);
}

// "02:44:25" into the time of day of *t.
bool ReadClock(std::string_view text, size_t* at, CivilTime* t) {
  return ReadDigits(text, at, 2, &t->hour) && Expect(text, at, ':') &&
         ReadDigits(text, at, 2, &t->minute) && Expect(text, at, ':') &&
         ReadDigits(text, at, 2, &t->second);
}

// "-0700" as the seconds its clock is ahead of UTC (-25200).
bool ReadZone(std::string_view text, size_t* at, int* east) {
  if (*at >= text.size() || (text[*at] != '+' && text[*at] != '-')) return false;
  const int sign = text[(*at)++] == '-' ? -1 : 1;
  int hours = 0, minutes = 0;
  // Minutes above 59 are refused, while hours may be anything from 00 to 99; "+0530" gives 19800.
  if (!ReadDigits(text, at, 2, &hours) || !ReadDigits(text, at, 2, &minutes) || minutes > 59) {
    return false;
  }
  *east = sign * (hours * 60 + minutes) * 60;
  return true;
}

uint64_t Count(const UidRanges& ranges) {
  uint64_t n = 0;
  // Summed in 64 bits, so the range 1:4294967295 counts 4294967295 without wrapping.
  for (const auto& r : ranges) n += uint64_t{r.second} - r.first + 1;
  return n;
}

}  // namespace

// "1:3,7" gives {1,3},{7,7}; "9:5" gives {5,9}. A zero, "*", an empty text, a space or a trailing
// comma is refused, and *out may then hold the ranges read so far.
bool ParseUidSet(std::string_view text, UidRanges* out) {
  out->clear();
  size_t at = 0;
  for (;;) {
    uint64_t a = 0, b = 0;
    if (!ReadNumber(text, &at, 0xFFFFFFFFu, &a) || a == 0) return false;
    b = a;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!ReadNumber(text, &at, 0xFFFFFFFFu, &b) || b == 0) return false;
    }
    const uint32_t lo = static_cast<uint32_t>(a < b ? a : b);
    const uint32_t hi = static_cast<uint32_t>(a < b ? b : a);
    out->push_back({lo, hi});
    if (at == text.size()) return true;
    if (text[at] != ',') return false;
    ++at;
  }
}

bool FindCopyUid(std::string_view line, CopyUid* out) {
  // For "[COPYUID 38505 304,319:320 3956:3958]" the validity is 38505, from is {304},{319,320} and
  // to is {3956,3958}. Both sides count 3 UIDs, as they must. The 9 is the length of "[COPYUID ".
  const size_t open = FindNoCase(line, "[COPYUID ");
  if (open == std::string_view::npos) return false;
  const size_t close = line.find(']', open);
  if (close == std::string_view::npos) return false;
  const std::string_view code = line.substr(open + 9, close - open - 9);
  const size_t first = code.find(' ');
  const size_t second = first == std::string_view::npos ? first : code.find(' ', first + 1);
  // The code must hold exactly three space-separated fields.
  if (second == std::string_view::npos || code.find(' ', second + 1) != std::string_view::npos) {
    return false;
  }
  CopyUid copy;
  size_t at = 0;
  uint64_t validity = 0;
  // at != first requires the validity to fill its whole field.
  if (!ReadNumber(code, &at, 0xFFFFFFFFu, &validity) || at != first || validity == 0) return false;
  copy.validity = static_cast<uint32_t>(validity);
  if (!ParseUidSet(code.substr(first + 1, second - first - 1), &copy.from) ||
      !ParseUidSet(code.substr(second + 1), &copy.to) || Count(copy.from) != Count(copy.to)) {
    return false;
  }
  *out = std::move(copy);
  return true;
}

// The UID's position is counted across the from ranges in order, and the to UID is the one at that
// same position. In the example above, 319 is position 1 and maps to 3957. A UID not in from gives
// 0, which is no UID.
uint32_t CopiedTo(const CopyUid& copy, uint32_t uid) {
  uint64_t position = 0;
  bool found = false;
  for (const auto& r : copy.from) {
    if (uid >= r.first && uid <= r.second) {
      position += uid - r.first;
      found = true;
      break;
    }
    position += uint64_t{r.second} - r.first + 1;
  }
  if (!found) return 0;
  for (const auto& r : copy.to) {
    const uint64_t size = uint64_t{r.second} - r.first + 1;
    if (position < size) return static_cast<uint32_t>(r.first + position);
    position -= size;
  }
  return 0;
}

// "* 23 EXISTS" gives 23 for "EXISTS", with the word matched in any case. The word must be the
// whole rest of the line, so "* 23 EXISTS x" and "* OK ..." are false.
bool UntaggedCount(std::string_view line, std::string_view word, uint64_t* count) {
  if (line.size() < 2 || line[0] != '*' || line[1] != ' ') return false;
  size_t at = 2;
  uint64_t n = 0;
  if (!ReadNumber(line, &at, UINT64_MAX, &n)) return false;
  if (at >= line.size() || line[at] != ' ') return false;
  const std::string_view rest = line.substr(at + 1);
  if (rest.size() != word.size() || FindNoCase(rest, word) != 0) return false;
  *count = n;
  return true;
}

bool ResponseCodeNumber(std::string_view line, std::string_view code, uint64_t* value) {
  // Each '[' is tried in turn, so "* OK [UIDNEXT 4392] Predicted" gives 4392. A matching name not
  // followed by a space, digits and ']' moves the search on to the next '['.
  for (size_t from = 0;;) {
    const size_t open = line.find('[', from);
    if (open == std::string_view::npos) return false;
    from = open + 1;
    const std::string_view rest = line.substr(open + 1);
    if (rest.size() <= code.size() || FindNoCase(rest.substr(0, code.size()), code) != 0 ||
        rest[code.size()] != ' ') {
      continue;
    }
    size_t at = code.size() + 1;
    uint64_t v = 0;
    if (ReadNumber(rest, &at, UINT64_MAX, &v) && at < rest.size() && rest[at] == ']') {
      *value = v;
      return true;
    }
  }
}

// Either phrase marks the text as throttled. The wait is `fallback` unless "Suggested Backoff
// Time:" (23 characters) is followed, after any spaces, by digits, which are read as milliseconds.
// "Suggested Backoff Time: 5000" gives 5000 ms, and any value of a day or more is held to 86400000
// ms.
bool ThrottleBackoff(std::string_view text, std::chrono::milliseconds fallback,
                     std::chrono::milliseconds* wait) {
  if (FindNoCase(text, "throttled") == std::string_view::npos &&
      FindNoCase(text, "Suggested Backoff Time") == std::string_view::npos) {
    return false;
  }
  *wait = fallback;
  const size_t said = FindNoCase(text, "Suggested Backoff Time:");
  if (said == std::string_view::npos) return true;
  size_t at = said + 23;
  while (at < text.size() && text[at] == ' ') ++at;
  uint64_t ms = 0;
  constexpr uint64_t kDay = 24ull * 3600 * 1000;
  if (ReadNumber(text, &at, UINT64_MAX, &ms)) {
    *wait = std::chrono::milliseconds(ms < kDay ? ms : kDay);
  }
  return true;
}

bool ParseInternalDate(std::string_view text, int64_t* seconds) {
  // One leading space is allowed, for a day padded to two places, such as " 7-Jul-1996 02:44:25
  // -0700", and the whole text must be used.
  size_t at = !text.empty() && text[0] == ' ' ? 1 : 0;
  CivilTime t;
  int east = 0;
  if (!ReadDate(text, &at, &t) || !Expect(text, &at, ' ') || !ReadClock(text, &at, &t) ||
      !Expect(text, &at, ' ') || !ReadZone(text, &at, &east) || at != text.size()) {
    return false;
  }
  return CivilSeconds(t, east, seconds);
}

std::string SearchDate(int64_t seconds) {
  // The civil date of a day count in the proleptic Gregorian calendar.
  const int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return std::to_string(d) + "-" + kMonths[m - 1] + "-" + std::to_string(y);
}

}  // namespace mailbox
