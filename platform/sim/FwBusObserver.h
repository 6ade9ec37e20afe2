// What the kernel side of the machine learns about a bus's topology.
#pragma once

#include <cstdint>
#include <vector>

#include "FwDevice.h"

namespace platform::sim {

struct NodeInfo {
    UnitInfo unit;
    uint16_t nodeId = 0;
    uint32_t generation = 0;
};

struct BusResetInfo {
    uint32_t generation = 0;
    uint16_t localNodeId = 0;
    std::vector<NodeInfo> nodes;  // the devices present after the reset
};

// Called on the bus's event thread, one call at a time, with no bus lock held,
// so an observer may issue transactions or block. For one topology change the
// order is: deviceRemoved for each device that left, then busReset (the new
// generation, for the devices that stayed), then deviceAdded for each device
// that joined (already numbered in the new generation).
class FwBusObserver {
public:
    virtual ~FwBusObserver() = default;
    virtual void deviceAdded(const NodeInfo& /*node*/) {}
    virtual void deviceRemoved(const UnitInfo& /*unit*/) {}
    virtual void busReset(const BusResetInfo& /*reset*/) {}
};

}  // namespace platform::sim
