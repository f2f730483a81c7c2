#include "driver/inbound/send_time.h"

#include <algorithm>
#include <cstddef>

#include "platform/text.h"

namespace inbound {
namespace {

// A start or count below 0 counts as 0, and the part ends at the end of the
// text at the latest.
std::string_view Substring(std::string_view text, std::ptrdiff_t start, std::ptrdiff_t count) {
  const auto size = static_cast<std::ptrdiff_t>(text.size());
  start = std::clamp<std::ptrdiff_t>(start, 0, size);
  count = std::clamp<std::ptrdiff_t>(count, 0, size - start);
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

int Number(std::string_view piece) { return platform::ReadInt(platform::Trim(piece)); }

// Position of `c` at or after `from`, or -1.
std::ptrdiff_t Find(std::string_view text, char c, std::ptrdiff_t from) {
  const size_t at = text.find(c, static_cast<size_t>(from));
  return at == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(at);
}

// One or two characters in front of the separator at `at`. A separator at
// position 0 reads the two characters starting at 0, separator included.
int NumberBefore(std::string_view text, std::ptrdiff_t at) {
  return at == 1 ? Number(Substring(text, 0, 1)) : Number(Substring(text, at - 2, 2));
}

}  // namespace

void ParseSendTime(std::string_view text, int* year, int* month, int* day, int* hour, int* minute,
                   int* second, const std::tm& now) {
  const std::ptrdiff_t c1 = Find(text, ':', 0);
  if (c1 >= 0) {
    *hour = NumberBefore(text, c1);
    const std::ptrdiff_t c2 = Find(text, ':', c1 + 1);
    if (c2 < 0) {
      *minute = Number(Substring(text, c1 + 1, 2));
      // "10:30" is a complete time to a person writing a mail.
      *second = 0;
    } else {
      *minute = Number(Substring(text, c1 + 1, c2 - c1 - 1));
      *second = Number(Substring(text, c2 + 1, 2));
    }
  }

  const std::ptrdiff_t d1 = Find(text, '-', 0);
  if (d1 >= 0) {
    *year = NumberBefore(text, d1);
    if (*year < 50) *year += 2000;
    const std::ptrdiff_t d2 = Find(text, '-', d1 + 1);
    if (d2 >= 0) {
      *month = Number(Substring(text, d1 + 1, d2 - d1 - 1));
      *day = Number(Substring(text, d2 + 1, 2));
    }
  }

  const bool valid = *year >= 1970 && *year <= 2999 && *month >= 1 && *month <= 12 && *day >= 1 &&
                     *day <= 31 && *hour >= 0 && *hour <= 23 && *minute >= 0 && *minute <= 59 &&
                     *second >= 0 && *second <= 59;
  if (valid) return;
  *year = now.tm_year + 1900;
  *month = now.tm_mon + 1;
  *day = now.tm_mday;
  *hour = now.tm_hour;
  *minute = now.tm_min;
  // A leap second (60) would break the promise that the six are valid.
  *second = std::min(now.tm_sec, 59);
}

}  // namespace inbound
