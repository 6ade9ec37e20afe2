// The kernel side of one simulated FireWire bus: publishes its controller,
// local node, devices and units in the service plane, keeps the nubs'
// topology current across bus resets, tells the units' clients about resets,
// terminates units that leave, and carries the family's transactions and
// pseudo address spaces to the bus.
#pragma once

#include <IOKit/firewire/IOFireWireNub.h>

#include "FwBus.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform::kernel {

class FireWireBus : public platform::sim::FwBusObserver {
public:
    // parent: the registry entry the controller hangs under (the platform's
    // root when null).
    explicit FireWireBus(std::shared_ptr<platform::sim::FwBus> bus, IOService* parent = nullptr);
    ~FireWireBus() override;

    FireWireBus(const FireWireBus&) = delete;
    FireWireBus& operator=(const FireWireBus&) = delete;

    // Publishes the controller and starts following the bus; every device
    // present is published as a unit and matched.
    void start();
    // Stops following the bus and terminates every unit and device.
    void stop();

    platform::sim::FwBus& bus() { return *m_Bus; }
    IOFireWireController* controller() const { return m_pController; }

    IOReturn read(UInt16 nodeID, UInt32 generation, FWAddress address, void* data, UInt32 length,
                  UInt32 timeoutUs, bool failOnReset);
    IOReturn write(UInt16 nodeID, UInt32 generation, FWAddress address, const void* data,
                   UInt32 length, UInt32 timeoutUs, bool failOnReset);
    IOReturn compareSwap(UInt16 nodeID, UInt32 generation, FWAddress address, const void* compare,
                         const void* swap, void* oldValue, UInt32 size, UInt32 timeoutUs,
                         bool failOnReset);

    std::optional<platform::sim::PseudoAddressSpace> allocateSpace(
        UInt32 length, platform::sim::ReadHandler reader, platform::sim::WriteHandler writer);
    void releaseSpace(uint64_t id);

    UInt16 localNodeID() const { return m_Bus->localNodeId(); }

    static IOReturn toIOReturn(platform::sim::FwStatus status);

private:
    struct Published {
        IOFireWireDevice* device = nullptr;
        IOFireWireUnit* unit = nullptr;
    };

    void deviceAdded(const platform::sim::NodeInfo& node) override;
    void deviceRemoved(const platform::sim::UnitInfo& unit) override;
    void busReset(const platform::sim::BusResetInfo& reset) override;
    void withdraw(Published published);

    std::shared_ptr<platform::sim::FwBus> m_Bus;
    IOService* m_pParent;
    IOFireWireController* m_pController = nullptr;
    IOFireWireLocalNode* m_pLocalNode = nullptr;
    std::mutex m_Mutex;
    std::map<uint64_t, Published> m_Published;  // by GUID
    bool m_Started = false;
};

}  // namespace platform::kernel
