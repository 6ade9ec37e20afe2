#include "BusDevices.h"

namespace cpl {

// The library's device objects do not carry their identity and clock state
// yet, and until they do a bus lists none: nothing here can be found.

std::vector<BusDevice> busDevices(const ytar::vesk::event_bus&) { return {}; }

bool busHasDevice(const ytar::vesk::event_bus&, uint64_t) { return false; }

bool masterClockLocked(const ytar::vesk::event_bus&, bool* locked) {
    *locked = false;
    return false;
}

}  // namespace cpl
