// Local time, behind a seam so tests can move the clock without sleeping.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace platform {

// Seconds since 1970, in the system's own 64-bit count, so that log stamps
// and timers keep going after 2038-01-19.
int64_t Now();
// Now() as a signed 32-bit time value can hold it (the record's SendTime):
// from 2038-01-19 03:14:07 UTC on it stays at that last second.
int32_t Now32();
// Now() broken into local calendar fields.
std::tm LocalNow();
std::tm ToLocal(int64_t t);
// The moment that local calendar fields name, daylight saving decided by the
// system (tm_isdst -1). Day overflow rolls into the next month. -1 when the
// fields name no representable moment.
int32_t FromLocal(int year, int month, int day, int hour, int minute, int second);

// Replaces the clock for the whole process; an empty function restores the
// system clock.
void SetClock(std::function<int64_t()> clock);

}  // namespace platform
