// mach_absolute_time itself lives with the clock in platform/common: the
// kernel side reads the same one.
#include <mach/mach_time.h>

#include "SimClock.h"

extern "C" {

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    if (!info) return kIOReturnBadArgument;
    info->numer = 1;
    info->denom = 1;
    return KERN_SUCCESS;
}

kern_return_t mach_wait_until(uint64_t deadline) {
    platform::SimClock::sleepUntil(deadline);
    return KERN_SUCCESS;
}

}  // extern "C"
