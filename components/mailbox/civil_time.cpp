#include "components/mailbox/civil_time.h"

#include "components/mailbox/mime/gobject_ptr.h"

namespace mailbox {

bool ReadDigits(std::string_view text, size_t* at, size_t count, int* value) {
  if (*at > text.size() || text.size() - *at < count) return false;
  int v = 0;
  for (const char c : text.substr(*at, count)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += count;
  *value = v;
  return true;
}

bool CivilSeconds(const CivilTime& time, int east, int64_t* seconds) {
  // GDateTime has no leap second: 23:59:60 is read as 23:59:59 and one more.
  const int leap = time.second == 60 ? 1 : 0;
  const GDateTimePtr utc(g_date_time_new_utc(time.year, time.month, time.day, time.hour,
                                             time.minute, time.second - leap));
  if (!utc) return false;
  *seconds = g_date_time_to_unix(utc.get()) + leap - east;
  return true;
}

bool Iso8601Seconds(const std::string& text, int64_t* seconds) {
  // GLib reads up to a NUL; what a JSON string holds past one is not a date.
  if (text.find('\0') != std::string::npos) return false;
  // No default zone: a time without one is not taken as UTC or local.
  const GDateTimePtr t(g_date_time_new_from_iso8601(text.c_str(), nullptr));
  if (!t) return false;
  *seconds = g_date_time_to_unix(t.get());
  return true;
}

}  // namespace mailbox
