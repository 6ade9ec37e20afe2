// What the bus panel reads of a bus's device objects: who may be master,
// and whether the master's clock is locked. Under the global lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ytar_vesk_pal.h"

namespace cpl {

struct BusDevice {
    uint64_t guid;
    std::string nickname;  // empty before the device's first fetch
};

// The bus's devices in its own order (sorted by GUID).
std::vector<BusDevice> busDevices(const ytar::vesk::event_bus& bus);
// Whether the bus lists a device with this GUID.
bool busHasDevice(const ytar::vesk::event_bus& bus, uint64_t guid);
// Whether the bus lists its master device; its clock lock in *locked then.
bool masterClockLocked(const ytar::vesk::event_bus& bus, bool* locked);

}  // namespace cpl
