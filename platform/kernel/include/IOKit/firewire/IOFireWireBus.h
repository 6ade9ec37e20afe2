// The isochronous side of a FireWire bus as the family presents it: what
// IOFireWireNub::getBus() returns. It makes channels, DCL pools and the
// host's ports, all running on the machine's isochronous executor.
#pragma once

#include <IOKit/firewire/IOFWDCLPool.h>
#include <IOKit/firewire/IOFWDCLProgram.h>
#include <IOKit/firewire/IOFWIsochChannel.h>
#include <IOKit/firewire/IOFWIsochPort.h>

#include <memory>

namespace platform::kernel {
class FireWireBus;
}

class IOFireWireBus : public OSObject {
    OSDeclareDefaultStructors(IOFireWireBus)

public:
    // The one of a kernel bus, made on first use over a new simulated
    // isochronous bus; null for null. Not retained for the caller.
    static IOFireWireBus* forBus(platform::kernel::FireWireBus* bus);
    // Drops the one of a kernel bus, before that bus goes. What it created
    // keeps working on its own.
    static void forgetBus(platform::kernel::FireWireBus* bus);
    // One over a given simulated bus, retained for the caller.
    static IOFireWireBus* withIsochBus(std::shared_ptr<platform::sim::IsochBus> isoch);

    // bandwidth: bytes of the largest packet, headers included. The stop
    // proc is kept, never called (see IOFWIsochChannel).
    virtual IOFWIsochChannel* createIsochChannel(
        bool doIRM, UInt32 bandwidth, IOFWSpeed prefSpeed,
        FWIsochChannelForceStopNotificationProc stopProc = nullptr, void* stopRefCon = nullptr);

    // A talking port runs a NuDCL program (a DCLNuDCLLeader), a listening
    // one a classic receive program. Null, with the reason in the kernel
    // log, for a program the executor cannot run, a buffer outside the task
    // info's memory map, a work loop in the task info, or a start event.
    virtual IOFWLocalIsochPort* createLocalIsochPort(bool talking, DCLCommand* opcodes,
                                                     DCLTaskInfo* info = nullptr,
                                                     UInt32 startEvent = 0, UInt32 startState = 0,
                                                     UInt32 startMask = 0);

    virtual IOFWDCLPool* createDCLPool(UInt32 capacity = 0);

    // What the controller's DMA reaches: 32-bit addresses.
    virtual UInt64 getFireWirePhysicalBufferMask() const { return 0xFFFFFFFFull; }

    const std::shared_ptr<platform::sim::IsochBus>& isochBus() const { return m_Isoch; }

protected:
    void free() override;

private:
    std::shared_ptr<platform::sim::IsochBus> m_Isoch;
};
