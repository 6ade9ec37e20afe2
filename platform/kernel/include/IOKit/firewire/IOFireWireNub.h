// The FireWire family's service objects: the controller of a bus, its local
// node, a device node, and the units of a device. Units are what drivers
// match on; all of them transact through the bus they sit on.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/firewire/IOFWAddressSpace.h>
#include <IOKit/firewire/IOFWCommand.h>

#include <mutex>

class IOMemoryDescriptor;
class IOFireWireBus;

class IOFireWireNub : public IOService {
    OSDeclareDefaultStructors(IOFireWireNub)

public:
    virtual IOFWReadCommand* createReadCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                               FWDeviceCallback completion = nullptr,
                                               void* refcon = nullptr, bool failOnReset = false);
    virtual IOFWWriteCommand* createWriteCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                                 FWDeviceCallback completion = nullptr,
                                                 void* refcon = nullptr, bool failOnReset = false);
    virtual IOFWCompareAndSwapCommand* createCompareAndSwapCommand(
        FWAddress address, const UInt32* compareValue, const UInt32* swapValue, int size,
        FWDeviceCallback completion = nullptr, void* refcon = nullptr, bool failOnReset = false);
    virtual IOFWPseudoAddressSpace* createPseudoAddressSpace(FWAddress* address, UInt32 length,
                                                             FWReadCallback reader,
                                                             FWWriteCallback writer, void* refcon);

    // The generation the node's ID belongs to, the node's ID and the host's.
    virtual IOReturn getNodeIDGeneration(UInt32& generation, UInt16& nodeID, UInt16& localID) const;
    UInt64 getUniqueID() const {
        std::lock_guard<std::mutex> lock(m_TopologyLock);
        return m_GUID;
    }
    IOFWSpeed FWSpeed() const { return kFWSpeed400MBit; }
    // The isochronous side of the bus the nub is on (IOFireWireBus.h); null
    // before the nub has a bus. Defined with the isochronous family.
    IOFireWireBus* getBus() const;

    // Kept current by the bus.
    void setTopology(platform::kernel::FireWireBus* bus, UInt64 guid, UInt16 nodeID,
                     UInt32 generation);

    // Matching finds a node by its GUID and vendor.
    bool matchPropertyTable(OSDictionary* table, SInt32* score) override;

protected:
    // The bus, null before the nub has one, with the generation and IDs.
    platform::kernel::FireWireBus* topology(UInt32& generation, UInt16& nodeID,
                                            UInt16& localID) const;
    template <class Command>
    Command* newCommand(FWAddress address, FWDeviceCallback completion, void* refcon,
                        bool failOnReset);

    mutable std::mutex m_TopologyLock;
    platform::kernel::FireWireBus* m_pBus = nullptr;
    UInt64 m_GUID = 0;
    UInt16 m_NodeID = 0;
    UInt32 m_Generation = 0;
};

class IOFireWireDevice : public IOFireWireNub {
    OSDeclareDefaultStructors(IOFireWireDevice)
};

class IOFireWireUnit : public IOFireWireNub {
    OSDeclareDefaultStructors(IOFireWireUnit)

public:
    // Drivers match a unit by its unit directory, GUID and vendor.
    bool matchPropertyTable(OSDictionary* table, SInt32* score) override;
};

class IOFireWireController : public IOService {
    OSDeclareDefaultStructors(IOFireWireController)
};

class IOFireWireLocalNode : public IOService {
    OSDeclareDefaultStructors(IOFireWireLocalNode)
};
