// Absolute time in user space, as the Mac's mach_time calls give it: the
// machine's one clock, counted in nanoseconds (the time base is 1/1; portable
// code converts through it anyway).
#pragma once

// One table of result codes on both sides of the kernel boundary.
#include <IOKit/IOReturn.h>

#include <cstdint>

struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};
typedef mach_timebase_info_data_t* mach_timebase_info_t;

extern "C" {

uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
// Sleeps the calling thread until absolute time reaches deadline.
kern_return_t mach_wait_until(uint64_t deadline);

}  // extern "C"
