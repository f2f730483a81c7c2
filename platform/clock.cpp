/*
 * Serves the current time from a process-wide replaceable clock, else the wall clock, and converts
 * it to clamped 32-bit seconds and local calendar fields.
 */
#include "platform/clock.h"

#include <climits>

#include "platform/files.h"

namespace platform {
namespace {
std::function<int64_t()>& Override() {
  // Never freed, so calls made during static destruction still find the override.
  static auto* f = new std::function<int64_t()>();
  return *f;
}
}  // namespace

int64_t Now() {
  if (Override()) return Override()();
  return static_cast<int64_t>(WallTime().tv_sec);
}

int32_t Now32() {
  const int64_t t = Now();
  // Saturates: a count of 2147483648 gives INT32_MAX rather than a wrapped negative value.
  return t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : static_cast<int32_t>(t);
}

std::tm ToLocal(int64_t t) {
  std::time_t tt = t;
  std::tm out{};
  localtime_r(&tt, &out);
  return out;
}

std::tm LocalNow() { return ToLocal(Now()); }

int32_t FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // Moments outside the 32-bit range are refused with the same -1 that mktime gives on failure.
  if (t == static_cast<std::time_t>(-1) || t > INT32_MAX || t < INT32_MIN) return -1;
  return static_cast<int32_t>(t);
}

void SetClock(std::function<int64_t()> clock) { Override() = std::move(clock); }

}  // namespace platform
