// An isochronous channel: a talker port, listener ports, and the channel
// number and bandwidth it holds from the bus's resource manager. Used from
// one thread at a time (the driver's work loop).
#pragma once

#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <memory>
#include <vector>

namespace platform::sim {
class IsochBus;
}

class IOFWIsochChannel;
class IOFWIsochPort;

// Called when the platform stops a channel on its own; never here, as
// allocations survive bus resets.
typedef IOReturn (*FWIsochChannelForceStopNotificationProc)(void* refCon,
                                                           IOFWIsochChannel* channel,
                                                           UInt32 stopCondition);

class IOFWIsochChannel : public OSObject {
    OSDeclareDefaultStructors(IOFWIsochChannel)

public:
    // Made by IOFireWireBus::createIsochChannel. bandwidth is the bytes of
    // the largest packet, headers included.
    static IOFWIsochChannel* withBus(std::shared_ptr<platform::sim::IsochBus> bus, bool doIRM,
                                     UInt32 bandwidth, IOFWSpeed prefSpeed,
                                     FWIsochChannelForceStopNotificationProc stopProc,
                                     void* stopRefCon);

    // Ports are retained. kIOReturnBusy while the channel is allocated.
    virtual IOReturn setTalker(IOFWIsochPort* talker);
    virtual IOReturn addListener(IOFWIsochPort* listener);

    // Asks every port (talker first) getSupported, takes the lowest speed
    // and a channel all of them support, allocates channel and bandwidth
    // from the resource manager when doIRM, then calls allocatePort on every
    // port. kIOReturnNoResources when no common channel is free,
    // kIOReturnNoBandwidth when the bandwidth is not there, or a port's
    // error; on failure nothing stays allocated and the ports that were
    // given the channel are released again. kIOReturnBusy when allocated.
    virtual IOReturn allocateChannel();
    // Calls releasePort on every port and frees channel and bandwidth.
    virtual IOReturn releaseChannel();

    // Listeners first, then the talker. kIOReturnNotReady unless allocated.
    virtual IOReturn start();
    // Talker first, then the listeners.
    virtual IOReturn stop();

    bool isAllocated() const { return m_Allocated; }
    UInt32 getChannel() const { return m_Channel; }
    IOFWSpeed getSpeed() const { return m_Speed; }

protected:
    void free() override;

private:
    std::vector<IOFWIsochPort*> ports() const;
    IOReturn intersect(IOFWSpeed& speed, UInt64& channels) const;
    IOReturn reserve(UInt64 channels, IOFWSpeed speed);
    void unreserve();
    IOReturn allocatePorts();

    std::shared_ptr<platform::sim::IsochBus> m_Bus;
    bool m_DoIRM = false;
    UInt32 m_Bandwidth = 0;
    IOFWSpeed m_PrefSpeed = kFWSpeed400MBit;
    FWIsochChannelForceStopNotificationProc m_StopProc = nullptr;
    void* m_StopRefCon = nullptr;

    IOFWIsochPort* m_pTalker = nullptr;
    std::vector<IOFWIsochPort*> m_Listeners;

    bool m_Allocated = false;
    UInt32 m_Channel = 0xFFFFFFFF;
    IOFWSpeed m_Speed = kFWSpeed100MBit;
    UInt32 m_Units = 0;  // bandwidth held
};
