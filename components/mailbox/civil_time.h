// Dates and times as the mail servers and the settings write them, read
// into seconds since 1970. The calendar and its checks are GLib's
// GDateTime; the callers read only their own layouts into fields. No I/O,
// no state. Fields out of range are errors, never carried into the next
// month or day.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailbox {

// A date and a time of day on the clock of some zone.
struct CivilTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to the month's last
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 is a leap second
};

// Exactly `count` decimal digits at text[*at] as *value, and *at moved past
// them; false (nothing changed) when fewer are there:
//   ("17-Jul", at 0, 2) -> 17, at 2;  ("7-Jul", at 0, 2) -> false
bool ReadDigits(std::string_view text, size_t* at, size_t count, int* value);

// Seconds since 1970 of `time` on a clock `east` seconds ahead of UTC;
// false for a date the calendar does not have or a time of day past
// 23:59:60:
//   2028-02-29 00:00:00, east 0        -> 1835395200
//   1996-07-17 02:44:25, east -25200   -> 837596665
//   2016-12-31 23:59:60, east 0        -> 1483228800 (a leap second is the next minute's start)
//   2027-02-29, 2027-04-31, 24:00:00   -> false
bool CivilSeconds(const CivilTime& time, int east, int64_t* seconds);

// An ISO 8601 date and time with its zone as seconds since 1970:
//   "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.1234567Z",
//   "2026-01-01T01:00:00+01:00"                               -> 1767225600
//   "2026-01-01T00:00:00" (no zone), "2026-02-30T00:00:00Z", "" -> false
bool Iso8601Seconds(const std::string& text, int64_t* seconds);

}  // namespace mailbox
