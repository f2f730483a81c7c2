// Reading the send time that a mail asks for.
#pragma once

#include <ctime>
#include <string_view>

namespace inbound {

// Reads a date and a time into the six fields. People type the send time by
// hand, in whatever order and with whatever words around it, so the parser
// looks only at the numbers next to the first one or two ':' and the first
// one or two '-' and ignores the rest. Of a year only the two characters in
// front of the first '-' count, the way such dates are usually written, and
// values below 50 are taken as 20xx.
//
// The fields are in and out: a field the text does not give keeps the
// caller's value until the check. A fax must never wait for a time that
// cannot come, so when the six together are not a plausible moment (year
// 1970-2999, month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-59) all
// six become `now`, the caller's current local time, and the fax goes at
// once. A day past the month's end is let through: the service rolls it
// over into the next month.
//
// A time with hours and minutes but no second colon sets the second to 0.
//
// With all six set to -1 before the call:
//   "2014-02-19 10:30:00"        -> 2014 2 19 10 30 0
//   "14-02-19 10:30:00"          -> 2014 2 19 10 30 0
//   "9:05:07 14-2-3"             -> 2014 2 3 9 5 7
//   "2014-02-19T10:30:00+01:00"  -> 2014 2 19 10 30 0
//   "2014-02-19 10:30"           -> 2014 2 19 10 30 0
//   "2014-02-31 10:00:00"        -> 2014 2 31 10 0 0   (rolls over later)
//   "1999-12-31 23:59:59"        -> now   (99 stays 99)
//   "2050-01-01 00:00:00"        -> now   (50 stays 50)
//   "2014-13-01 10:00:00", "2014-02-19 24:00:00", "10:30:00", "2014-02",
//   "off peak", ""               -> now
void ParseSendTime(std::string_view text, int* year, int* month, int* day, int* hour, int* minute,
                   int* second, const std::tm& now);

}  // namespace inbound
