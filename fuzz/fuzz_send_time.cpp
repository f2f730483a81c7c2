// Send times: whatever the text, the six values come back valid.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "driver/inbound/send_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::tm now{};
  now.tm_year = 2026 - 1900;
  now.tm_mon = 11;
  now.tm_mday = 16;
  now.tm_hour = 9;
  int y = -1, mo = -1, d = -1, h = -1, mi = -1, s = -1;
  inbound::ParseSendTime(std::string_view(reinterpret_cast<const char*>(data), size), &y, &mo, &d,
                         &h, &mi, &s, now);
  const bool valid = y >= 1970 && y <= 2999 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 &&
                     h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
  if (!valid) std::abort();
  return 0;
}
