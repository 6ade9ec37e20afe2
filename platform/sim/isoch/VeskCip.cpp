/*
 * Expands a stamp's short cycle field to a full tick count, using the packet's own cycle as
 * reference.
 */
#include "VeskCip.h"

namespace platform::sim {

bool sytTick(uint16_t syt, uint64_t cycle, uint64_t& tick) {
    const uint64_t offset = vesk::sytOffset(syt);
    if (syt == kNoSyt || offset >= kTicksPerCycle) return false;
    const uint64_t first = cycle >= kSytCyclesBehind ? cycle - kSytCyclesBehind : 0;
    // For cycle 100 the window starts at 96, so a cycle field of 1 names cycle 97.
    const uint64_t named = first + ((vesk::sytCycle(syt) - first) & vesk::kSytCycleMask);
    tick = named * kTicksPerCycle + offset;
    return true;
}

}  // namespace platform::sim
