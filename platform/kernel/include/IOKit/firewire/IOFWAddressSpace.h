// Address spaces of the host's own node: requests from other nodes to these
// addresses are handed to the space's handlers on the bus's handler thread.
#pragma once

#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <cstdint>
#include <memory>

namespace platform::kernel {
class FireWireBus;
}

class IOFWAddressSpace : public OSObject {
    OSDeclareDefaultStructors(IOFWAddressSpace)

public:
    virtual IOReturn activate() { return kIOReturnSuccess; }
    virtual void deactivate() {}
};

class IOFWPseudoAddressSpace : public IOFWAddressSpace {
    OSDeclareDefaultStructors(IOFWPseudoAddressSpace)

public:
    // Reserves `length` bytes in the host's node of `bus`; address receives
    // where. Requests reach the handlers only while the space is active.
    static IOFWPseudoAddressSpace* withHandlers(platform::kernel::FireWireBus* bus, FWAddress* address,
                                                UInt32 length, FWReadCallback reader,
                                                FWWriteCallback writer, void* refcon);
    IOReturn activate() override;
    void deactivate() override;
    FWAddress getBase() const { return m_Base; }
    UInt32 getLength() const { return m_Length; }

protected:
    void free() override;

    platform::kernel::FireWireBus* m_pBus = nullptr;
    uint64_t m_SpaceId = 0;
    FWAddress m_Base;
    UInt32 m_Length = 0;
    std::shared_ptr<void> m_State;  // what the bus's handlers see
};
