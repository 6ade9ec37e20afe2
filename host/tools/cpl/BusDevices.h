// What the bus panel reads of a bus's device objects: who may be master.
// Under the global lock.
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

}  // namespace cpl
