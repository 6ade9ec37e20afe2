/*
 * Tells an interface which isochronous channel and speed a stream uses, by writing the device's
 * registers. The port's allocatePort and releasePort both go through
 * ReportChannelAndSpeedToHardware, which picks the device's receive or transmit entry from the
 * stream's direction. SetStream has to come before allocation: a port without a stream still
 * succeeds but reaches no device.
 */
#include "VeskIsochPort.h"

#include "VeskInterfaceDevice.h"

#define super IOFWIsochPort
OSDefineMetaClassAndStructors(MUVVESKIsocPort, IOFWIsochPort)

void MUVVESKIsocPort::SetStream(_VESK_STREAM_STRUCT* stream) { m_pStream = stream; }

void MUVVESKIsocPort::SetMaxSpeed(IOFWSpeed speed) { m_MaxSpeed = speed; }

IOReturn MUVVESKIsocPort::getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) {
    maxSpeed = m_MaxSpeed;
    // All 64 bits set: the port itself rules out no channel.
    chanSupported = ~0ull;
    return kIOReturnSuccess;
}

IOReturn MUVVESKIsocPort::allocatePort(IOFWSpeed speed, UInt32 chan) {
    m_AllocatedSpeed = speed;
    m_AllocatedChannel = chan;
    if (m_pStream && m_pStream->interface)
        m_pStream->interface->ReportChannelAndSpeedToHardware(m_pStream, speed, int(chan));
    return kIOReturnSuccess;
}

IOReturn MUVVESKIsocPort::releasePort() {
    // ShouldReportRelease is asked first, so a slot marked removed gets no register writes.
    if (m_pStream && m_pStream->interface &&
        m_pStream->interface->ShouldReportRelease(m_pStream->deviceSlot))
        m_pStream->interface->ReportChannelAndSpeedToHardware(m_pStream, 0, -1);
    return kIOReturnSuccess;
}

// The device starts streaming when GLOBAL_ENABLE is written.
IOReturn MUVVESKIsocPort::start() { return kIOReturnSuccess; }
IOReturn MUVVESKIsocPort::stop() { return kIOReturnSuccess; }

bool MUVVESK::ShouldReportRelease(UInt32 slot) const {
    // The bound is tested before slot indexes m_Removed.
    return m_ReportRelease && slot < kMaxDeviceSlots && !m_Removed[slot];
}

bool MUVVESK::ReportChannelAndSpeedToHardware(_VESK_STREAM_STRUCT* stream, int speed, int channel) {
    if (stream->deviceSlot >= kMaxDeviceSlots) return false;
    VESK_DEVICE_STRUCT& slot = m_Devices[stream->deviceSlot];
    if (!slot.nub) return false;
    UInt32 entryIndex = stream->deviceEntry;
    // The -1 of a release becomes 0xFFFFFFFF here, in the register and in the local entry alike.
    UInt32 value = static_cast<UInt32>(channel);
    UInt32 entrySize;

    if (stream->direction == kStreamDirectionSend) {  // the device's receiver entry
        // An entry beyond the local table skips only this copy; the register is still written.
        if (entryIndex < kMaxRxEntries) slot.rx[entryIndex].isochChannel = value;
        UInt32 section = sectionAddress(&slot, 2);
        // The entry size comes from the device, so the entry's address can't be formed before this
        // read succeeds.
        if (!readRegister(&slot, section + vesk::RX_ENTRY_SIZE, 4, &entrySize)) return false;
        UInt32 entry = section + vesk::entryOffset(entryIndex, entrySize);
        if (!writeRegister(&slot, entry + vesk::RX_ISOCH_CHANNEL, 4, &value)) return false;
        UInt32 sequenceStart = 0;
        return writeRegister(&slot, entry + vesk::RX_SEQUENCE_START, 4, &sequenceStart);
    }
    if (entryIndex < kMaxTxEntries) slot.tx[entryIndex].isochChannel = value;
    UInt32 section = sectionAddress(&slot, 1);
    if (!readRegister(&slot, section + vesk::TX_ENTRY_SIZE, 4, &entrySize)) return false;
    UInt32 entry = section + vesk::entryOffset(entryIndex, entrySize);
    if (!writeRegister(&slot, entry + vesk::TX_ISOCH_CHANNEL, 4, &value)) return false;
    // Only a transmit entry is given the speed, since in this direction the device is the sender.
    UInt32 busSpeed = static_cast<UInt32>(speed);
    return writeRegister(&slot, entry + vesk::TX_SPEED, 4, &busSpeed);
}
