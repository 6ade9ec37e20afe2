/*
 * Copies GUIDs and cached nicknames out of a bus's device references, passing over empty ones, so
 * callers hold plain values.
 */
#include "BusDevices.h"

namespace cpl {

std::vector<BusDevice> busDevices(const ytar::vesk::event_bus& bus) {
    std::vector<BusDevice> devices;
    for (const auto& device : bus) {
        if (device) devices.push_back({device->guid(), device->cached_nickname()});
    }
    return devices;
}

bool busHasDevice(const ytar::vesk::event_bus& bus, uint64_t guid) { return bool(bus.find(guid)); }

}  // namespace cpl
