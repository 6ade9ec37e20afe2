// The ends of an isochronous channel. A driver derives from IOFWIsochPort
// for a device's end; IOFWLocalIsochPort is the host's, running a DMA
// program. The channel calls a port's operations on the caller's thread,
// inside its own calls.
#pragma once

#include <IOKit/firewire/IOFWDCLProgram.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <memory>

namespace platform::sim {
class IsochBus;
}
namespace platform::kernel {
class IsochProgram;
}

class IOFWIsochPort : public OSObject {
    OSDeclareAbstractStructors(IOFWIsochPort)

public:
    // The fastest speed and the channels (bit n: channel n) the port can use.
    virtual IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) = 0;
    // The channel has been allocated: speed and channel to use.
    virtual IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) = 0;
    virtual IOReturn releasePort() = 0;
    virtual IOReturn start() = 0;
    virtual IOReturn stop() = 0;
};

class IOFWLocalIsochPort : public IOFWIsochPort {
    OSDeclareDefaultStructors(IOFWLocalIsochPort)

public:
    // Made by IOFireWireBus::createLocalIsochPort.
    static IOFWLocalIsochPort* withProgram(std::unique_ptr<platform::kernel::IsochProgram> program,
                                           bool talking);

    // Any channel, up to S400 (the host controller's speed).
    IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) override;
    // kIOReturnBadArgument for a channel above 63.
    IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) override;
    // Stops the program first if it runs.
    IOReturn releasePort() override;
    // kIOReturnNotReady before allocatePort. The program runs from its first
    // command at the next cycle.
    IOReturn start() override;
    // After stop returns, no callback of the program starts.
    IOReturn stop() override;

    // Tells the running program that the listed commands changed
    // (IOFWDCLNotificationType). kIOReturnBadArgument, with nothing picked
    // up, when any of them is not the program's or breaks its rules.
    virtual IOReturn notify(IOFWDCLNotificationType type, void** dcls, UInt32 count);

    bool isTalking() const { return m_Talking; }
    bool isRunning() const { return m_Running; }
    // Allocated channel, or 0xFFFFFFFF.
    UInt32 getChannel() const;

protected:
    void free() override;

private:
    std::unique_ptr<platform::kernel::IsochProgram> m_Program;
    bool m_Talking = false;
    bool m_Running = false;
    IOFWSpeed m_Speed = kFWSpeed400MBit;
};
