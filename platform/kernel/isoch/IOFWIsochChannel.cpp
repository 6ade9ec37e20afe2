/*
 * Ties one talker and a list of listeners to a single isochronous channel on a simulated bus.
 * Ports are added first; allocateChannel then finds a speed and channel set they all support,
 * reserves bus resources if asked to, and gives each port the result. Only then can start run the
 * ports. The set of ports is frozen while the channel is allocated, because releasing must reach
 * the same ports that were allocated. Each port is retained until it is replaced or the channel is
 * freed.
 */
#include <IOKit/firewire/IOFWIsochChannel.h>
#include <IOKit/firewire/IOFWIsochPort.h>

#include <algorithm>

#include "IsochBus.h"

namespace sim = platform::sim;

OSDefineMetaClassAndStructors(IOFWIsochChannel, OSObject)

namespace {

constexpr UInt32 kNoChannel = 0xFFFFFFFF;

sim::IsochSpeed simSpeed(IOFWSpeed speed) {
    // Speeds above S800 are clamped to it before the cast, which relies on both enumerations
    // numbering the lower speeds alike.
    return speed >= kFWSpeed800MBit ? sim::IsochSpeed::S800 : sim::IsochSpeed(speed);
}

void replace(IOFWIsochPort*& slot, IOFWIsochPort* port) {
    // Retain comes before release so that setting the same port again cannot destroy it in
    // between.
    if (port) port->retain();
    if (slot) slot->release();
    slot = port;
}

}  // namespace

IOFWIsochChannel* IOFWIsochChannel::withBus(std::shared_ptr<sim::IsochBus> bus, bool doIRM,
                                            UInt32 bandwidth, IOFWSpeed prefSpeed,
                                            FWIsochChannelForceStopNotificationProc stopProc,
                                            void* stopRefCon) {
    if (!bus) return nullptr;
    auto* channel = new IOFWIsochChannel;
    if (!channel->init()) {
        channel->release();
        return nullptr;
    }
    channel->m_Bus = std::move(bus);
    channel->m_DoIRM = doIRM;
    channel->m_Bandwidth = bandwidth;
    channel->m_PrefSpeed = prefSpeed;
    channel->m_StopProc = stopProc;
    channel->m_StopRefCon = stopRefCon;
    return channel;
}

IOReturn IOFWIsochChannel::setTalker(IOFWIsochPort* talker) {
    if (m_Allocated) return kIOReturnBusy;
    replace(m_pTalker, talker);
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::addListener(IOFWIsochPort* listener) {
    if (m_Allocated) return kIOReturnBusy;
    if (!listener) return kIOReturnBadArgument;
    listener->retain();
    m_Listeners.push_back(listener);
    return kIOReturnSuccess;
}

std::vector<IOFWIsochPort*> IOFWIsochChannel::ports() const {
    std::vector<IOFWIsochPort*> all;
    if (m_pTalker) all.push_back(m_pTalker);
    all.insert(all.end(), m_Listeners.begin(), m_Listeners.end());
    return all;
}

// Starts from the preferred speed and all 64 channels, then narrows both port by port. With no
// ports, the preferred speed (capped at S800) and every channel remain. An empty channel set is an
// error, so on success the mask has at least one bit.
IOReturn IOFWIsochChannel::intersect(IOFWSpeed& speed, UInt64& channels) const {
    speed = m_PrefSpeed;
    channels = ~0ull;
    for (IOFWIsochPort* port : ports()) {
        IOFWSpeed portSpeed = kFWSpeed100MBit;
        UInt64 portChannels = 0;
        IOReturn status = port->getSupported(portSpeed, portChannels);
        if (status != kIOReturnSuccess) return status;
        speed = std::min(speed, portSpeed);
        channels &= portChannels;
    }
    speed = std::min(speed, kFWSpeed800MBit);
    return channels ? kIOReturnSuccess : kIOReturnNoResources;
}

IOReturn IOFWIsochChannel::reserve(UInt64 channels, IOFWSpeed speed) {
    if (!m_DoIRM) {
        // Takes the lowest common channel without claiming it on the bus: a mask of 0b1100 gives
        // channel 2. The builtin is undefined for zero, which intersect has already ruled out.
        m_Channel = UInt32(__builtin_ctzll(channels));
        return kIOReturnSuccess;
    }
    sim::IsochResourceManager& irm = m_Bus->resources();
    std::optional<uint32_t> channel = irm.allocateChannel(channels);
    if (!channel) return kIOReturnNoResources;
    UInt32 units = sim::IsochResourceManager::bandwidthUnits(m_Bandwidth, simSpeed(speed));
    // Channel and bandwidth are taken together or not at all. The members are set only after both
    // succeed, so a failure here leaves nothing for unreserve to undo.
    if (!irm.allocateBandwidth(units)) {
        irm.releaseChannel(*channel);
        return kIOReturnNoBandwidth;
    }
    m_Channel = *channel;
    m_Units = units;
    return kIOReturnSuccess;
}

void IOFWIsochChannel::unreserve() {
    if (m_DoIRM && m_Channel != kNoChannel) {
        m_Bus->resources().releaseChannel(m_Channel);
        m_Bus->resources().releaseBandwidth(m_Units);
    }
    m_Channel = kNoChannel;
    m_Units = 0;
}

IOReturn IOFWIsochChannel::allocatePorts() {
    std::vector<IOFWIsochPort*> all = ports();
    for (size_t i = 0; i < all.size(); ++i) {
        IOReturn status = all[i]->allocatePort(m_Speed, m_Channel);
        // Undoes only the ports already allocated, newest first: if port 2 fails, ports 1 and 0
        // are released and port 2 is not.
        if (status != kIOReturnSuccess) {
            while (i-- > 0) all[i]->releasePort();
            return status;
        }
    }
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::allocateChannel() {
    if (m_Allocated) return kIOReturnBusy;
    UInt64 channels = 0;
    IOReturn status = intersect(m_Speed, channels);
    if (status == kIOReturnSuccess) status = reserve(channels, m_Speed);
    if (status != kIOReturnSuccess) return status;
    status = allocatePorts();
    // The ports have rolled themselves back by now; the bus reservation is still held and must be
    // returned here.
    if (status != kIOReturnSuccess) {
        unreserve();
        return status;
    }
    m_Allocated = true;
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::releaseChannel() {
    if (!m_Allocated) return kIOReturnSuccess;
    // Ports let go of the channel before it goes back to the bus, where another user could then
    // claim it.
    for (IOFWIsochPort* port : ports()) port->releasePort();
    unreserve();
    m_Allocated = false;
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::start() {
    if (!m_Allocated) return kIOReturnNotReady;
    // Listeners start before the talker, so that they are already receiving when its first packet
    // goes out.
    std::vector<IOFWIsochPort*> order(m_Listeners.begin(), m_Listeners.end());
    if (m_pTalker) order.push_back(m_pTalker);
    for (size_t i = 0; i < order.size(); ++i) {
        IOReturn status = order[i]->start();
        if (status != kIOReturnSuccess) {
            while (i-- > 0) order[i]->stop();
            return status;
        }
    }
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::stop() {
    for (IOFWIsochPort* port : ports()) port->stop();
    return kIOReturnSuccess;
}

void IOFWIsochChannel::free() {
    // No bus means init failed and nothing was ever started or allocated. Otherwise the bus must
    // last until releaseChannel has returned the reservation.
    if (m_Bus) {
        stop();
        releaseChannel();
    }
    replace(m_pTalker, nullptr);
    for (IOFWIsochPort* listener : m_Listeners) listener->release();
    m_Listeners.clear();
    m_Bus.reset();
    OSObject::free();
}
