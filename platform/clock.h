// Local time, behind a seam so tests can move the clock without sleeping.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace platform {

// Seconds since 1970 as a signed 32-bit count, as the driver keeps time.
int32_t Now();
// Now() broken into local calendar fields.
std::tm LocalNow();
std::tm ToLocal(int32_t t);
// The moment that local calendar fields name, daylight saving decided by the
// system (tm_isdst -1). Day overflow rolls into the next month. -1 when the
// fields name no representable moment.
int32_t FromLocal(int year, int month, int day, int hour, int minute, int second);

// Replaces the clock for the whole process; an empty function restores the
// system clock.
void SetClock(std::function<int32_t()> clock);

}  // namespace platform
