/*
 * Adapts a compiled program to the port interface a channel drives. The port owns the program:
 * allocatePort gives it a channel, start and stop run it, and releasePort takes the channel away
 * again. Start is refused until a channel has been set.
 */
#include <IOKit/firewire/IOFWIsochPort.h>

#include "IsochProgram.h"

using platform::kernel::IsochProgram;

OSDefineMetaClassAndAbstractStructors(IOFWIsochPort, OSObject)
OSDefineMetaClassAndStructors(IOFWLocalIsochPort, IOFWIsochPort)

namespace {
constexpr UInt32 kNoChannel = 0xFFFFFFFF;
}

IOFWLocalIsochPort* IOFWLocalIsochPort::withProgram(std::unique_ptr<IsochProgram> program,
                                                    bool talking) {
    if (!program) return nullptr;
    auto* port = new IOFWLocalIsochPort;
    if (!port->init()) {
        port->release();
        return nullptr;
    }
    port->m_Program = std::move(program);
    port->m_Talking = talking;
    return port;
}

IOReturn IOFWLocalIsochPort::getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) {
    maxSpeed = kFWSpeed400MBit;
    chanSupported = ~0ull;
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::allocatePort(IOFWSpeed speed, UInt32 chan) {
    // Channels are bit positions in a 64-bit mask, so 63 is the highest. This also turns away the
    // 0xFFFFFFFF that stands for no channel.
    if (chan > 63) return kIOReturnBadArgument;
    m_Speed = speed;
    m_Program->setChannel(int(chan));
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::releasePort() {
    // Stopped first, so that the program is not running when its channel is taken away.
    stop();
    m_Program->setChannel(IsochProgram::kNoChannel);
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::start() {
    if (m_Program->channel() == IsochProgram::kNoChannel) return kIOReturnNotReady;
    // Starting a program rewinds it to its first command, so a second start on a running port must
    // leave it alone.
    if (!m_Running) m_Program->start();
    m_Running = true;
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::stop() {
    m_Program->stop();
    m_Running = false;
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::notify(IOFWDCLNotificationType type, void** dcls, UInt32 count) {
    return m_Program->notify(type, dcls, count);
}

UInt32 IOFWLocalIsochPort::getChannel() const {
    int channel = m_Program->channel();
    // The program marks no channel with -1, the port interface with 0xFFFFFFFF.
    return channel == IsochProgram::kNoChannel ? kNoChannel : UInt32(channel);
}

void IOFWLocalIsochPort::free() {
    // Stopped before it goes, so that no phase runs into a half-destroyed program.
    if (m_Program) m_Program->stop();
    m_Program.reset();
    IOFWIsochPort::free();
}
