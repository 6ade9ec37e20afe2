// Uptime of the simulated machine. Absolute time is counted in nanoseconds,
// so the conversions are identities; use them anyway, as portable code does.
#pragma once

#include <cstdint>

extern "C" {

void clock_get_uptime(uint64_t* result);
void absolutetime_to_nanoseconds(uint64_t absoluteTime, uint64_t* result);
void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result);
// interval x scaleFactor nanoseconds (kMicrosecondScale etc. in IOTypes.h).
void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scaleFactor,
                                             uint64_t* result);
void clock_interval_to_deadline(uint32_t interval, uint32_t scaleFactor, uint64_t* result);

}  // extern "C"
