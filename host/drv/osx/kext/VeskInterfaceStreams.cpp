// The restart machine and the isochronous streams of the interface service:
// their tables, start and stop, and the group callbacks.
#include "Vesk1394AudioDevice.h"
#include "Vesk1394AudioEngine.h"
#include "VeskDCLPrograms.h"
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <kern/clock.h>

#include <algorithm>
#include <cstring>
#include <utility>

using namespace ytar::vesk;

namespace {

constexpr unsigned int kAcceptRounds = 200;
constexpr unsigned int kAcceptSleepMs = 1;
constexpr unsigned int kLockRounds = 250;
constexpr unsigned int kLockSleepMs = 4;

struct ModeRow {
    UInt32 packetsPerGroup;
    UInt32 sampleOffset;
};
constexpr ModeRow kModes[OP_MODE_MAX + 1] = {{10, 10}, {12, 14}, {14, 16}, {14, 20}};

}  // namespace

VESK_ISOCH_BUFFER_PARAMS ComputeIsochBufferParams(UInt32 rate, UInt32 opMode) {
    if (opMode > OP_MODE_MAX) opMode = OP_MODE_DEFAULT;
    UInt32 groups = rate <= 48000 ? 100 : rate <= 96000 ? 50 : 25;
    UInt32 offset = kModes[opMode].sampleOffset;
    if (rate >= 88200) offset += 2;
    if (rate >= 176400) offset += 2;
    VESK_ISOCH_BUFFER_PARAMS p;
    p.sendGroupsPerRing = groups;
    p.receiveGroupsPerRing = groups;
    p.sendPacketsPerGroup = kModes[opMode].packetsPerGroup;
    p.receivePacketsPerGroup = kModes[opMode].packetsPerGroup;
    p.inputSampleOffset = offset;
    p.outputSampleOffset = offset;
    return p;
}

void MUVVESK::UpdateIsochBufferParams() {
    m_RequestedParams = ComputeIsochBufferParams(m_RequestedRate, m_OpMode);
}

// ---------------------------------------------------------------------------
// Restart machine

void MUVVESK::TimerFired(OSObject* owner, IOTimerEventSource* timer) {
    MUVVESK* self = OSDynamicCast(MUVVESK, owner);
    if (!self) return;

    const UInt32 request = AtomicLoad(self->m_RestartRequest);
    if (request != self->m_RestartAcknowledged) {
        IOLog("MUVVESK::Processing RestartRequest\n");
        self->m_RestartAcknowledged = request;
        // Every request taken up clears the reset flag, with or without
        // streams to stop: a reset that came after the last stop (during a
        // removal's stop, or the timer's own) raised this request, and left
        // set it would mute the streams the restart builds.
        if (AtomicLoad(gSAMUVVESK)) {
            self->StopStreaming(true);
        } else {
            AtomicStore(gDTTHMUVVESK, 0);
            if (self->m_pAudioEngine) self->m_pAudioEngine->beginConfigurationChange();
        }
        AtomicStore(self->m_RestartCountdown, self->m_DeviceCount > 0 ? 2 : 0);
    } else if (AtomicLoad(self->m_RestartCountdown) > 0) {
        if (AtomicAdd(self->m_RestartCountdown, SInt32(-1)) == 0) {
            if (self->m_DeviceCount > 0) self->RestartStreaming();
            self->m_ReadyFlag = 1;
            self->NotifyClientsOfEvent(BUS_NOTIFICATION_READY);
        }
    } else {
        self->AgeReceiveStreams();
    }
    timer->setTimeoutUS(self->m_RestartTimerPeriodUs);
}

namespace {

// The lowest of rates 1-6 in the caps; 32000 Hz is never chosen as a fallback.
bool fallbackRate(UInt32 caps, UInt32* index) {
    for (UInt32 i = 1; i < kNumRates; ++i) {
        if (caps & (1u << i)) {
            *index = i;
            return true;
        }
    }
    *index = 1;
    return false;
}

bool fallbackSource(UInt32 caps, UInt32* source) {
    for (int i = SYNC_INTERNAL; i >= 0; --i) {
        if (caps & (1u << i)) {
            *source = static_cast<UInt32>(i);
            return true;
        }
    }
    *source = SYNC_INTERNAL;
    return false;
}

}  // namespace

// One full restart, in the steps below. It sleeps on the work loop: up to
// 200 ms for the devices to accept their clock words and up to 1 s for the
// master to lock, so that it holds every control call up for about 1.2 s
// at most, besides its register transactions.
//
// The restart-in-progress flag, which keeps the devices' configuration
// notices from asking for a restart, is cleared only when a restart
// completes. Both early returns leave it set on purpose: each has raised a
// request already, and the notices it holds back meanwhile would only ask
// for that restart again.
void MUVVESK::RestartStreaming() {
    AtomicStore(m_RestartInProgress, 1);
    IOLog("MUVVESK::RestartStreaming (sr %d, clksrc %d, opmode %d)\n", (int)m_RequestedRate,
          (int)m_RequestedClockSource, (int)m_OpMode);
    adoptRequest();
    if (!m_pAudioEngine) createAudioEngine();
    ClearStreamTables();

    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (m_Devices[i].nub) PopulateGlobalDeviceStruct(&m_Devices[i]);
    if (!anyActiveDevice()) {
        IOLog("MUVVESK: No device is active, need to restart\n");
        raiseRestartRequest();
        return;
    }

    SortSlotsByGuid();
    bool configurationChanged = chooseMaster();
    dropDevicesOffMasterBus();
    VESK_DEVICE_STRUCT& master = m_Devices[m_MasterSlotIndex];
    bool waitForLock = applyMasterCapabilities(master, &configurationChanged);
    readMasterSyncNames(master);

    if (!writeClockWords(&waitForLock)) {
        IOLog("MUVVESK: Could not set clock source and rate!\n");
        raiseRestartRequest();
        return;
    }
    waitForClockAcceptance();
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (isActive(i)) PopulateDeviceStruct(&m_Devices[i]);
    if (waitForLock) waitForMasterLock(master);

    restartStreams();
    if (m_DevicesAdded != 0) {
        m_DevicesAdded = 0;
        NotifyClientsOfEvent(BUS_NOTIFICATION_DEVICES_ADDED);
    }
    if (configurationChanged) NotifyClientsOfEvent(BUS_NOTIFICATION_CONFIG_CHANGED);
    AtomicStore(m_RestartInProgress, 0);
}

// The request becomes what the restart sets out to stream.
void MUVVESK::adoptRequest() {
    m_CurrentClockSource = m_RequestedClockSource;
    m_CurrentRateIndex = m_RequestedRateIndex;
    m_CurrentRate = m_RequestedRate;
    m_CurrentMasterGuid = m_RequestedMasterGuid;
}

bool MUVVESK::isActive(unsigned int slot) const {
    return m_Devices[slot].nub && m_Devices[slot].state == DEVICE_STATE_ACTIVE;
}

bool MUVVESK::anyActiveDevice() const {
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (isActive(i)) return true;
    return false;
}

// A device on another bus than the master's takes no part in streaming.
void MUVVESK::dropDevicesOffMasterBus() {
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        if (isActive(i) && m_Devices[i].busId != m_MasterBusId) {
            IOLog("MUVVESK: device %d ignored (the master device is on a different firewire bus)\n",
                  (int)i);
            m_Devices[i].state = DEVICE_STATE_FAILED;
            RelinquishOwnership(&m_Devices[i]);
        }
    }
}

// The master's rate and source capabilities; a rate or source it lacks is
// replaced by a fallback. True when the master must then lock anew.
bool MUVVESK::applyMasterCapabilities(const VESK_DEVICE_STRUCT& master, bool* configurationChanged) {
    UInt32 caps = master.globalWord(vesk::GLOBAL_CLOCK_CAPS);
    m_RateCaps = caps & vesk::kClockCapsRateMask;
    m_SourceCaps = (caps >> vesk::kClockCapsSourceShift) & kOfferedSourceCaps;

    bool waitForLock = false;
    if (!(m_RateCaps & (1u << m_CurrentRateIndex))) {
        UInt32 index;
        waitForLock = fallbackRate(m_RateCaps, &index);
        setRequestedRate(index);
        m_CurrentRateIndex = m_RequestedRateIndex;
        m_CurrentRate = m_RequestedRate;
        IOLog("MUVVESK: requested sample rate unsupported, changed to %d\n", (int)m_CurrentRate);
        *configurationChanged = true;
    }
    if (!(m_SourceCaps & (1u << m_RequestedClockSource))) {
        waitForLock = fallbackSource(m_SourceCaps, &m_RequestedClockSource) || waitForLock;
        m_CurrentClockSource = m_RequestedClockSource;
        IOLog("MUVVESK: requested clock source unsupported, changed to %d\n",
              (int)m_CurrentClockSource);
        *configurationChanged = true;
    }
    // The ring sizes follow the rate actually streamed, after any fallback.
    UpdateIsochBufferParams();
    m_CurrentParams = m_RequestedParams;
    return waitForLock;
}

// The master runs on the chosen source, every other device on the master's
// stream. A changed master word means waiting for lock. False when a write
// failed: the restart ends there.
bool MUVVESK::writeClockWords(bool* waitForLock) {
    AtomicStore(gNATWFMUVVESK, 0);
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (isActive(i)) AtomicAdd(gNATWFMUVVESK, 1);

    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        if (!isActive(i)) continue;
        VESK_DEVICE_STRUCT& slot = m_Devices[i];
        UInt32 word;
        if (i == m_MasterSlotIndex) {
            word = vesk::clockWord(m_CurrentRateIndex & 0xFF, m_CurrentClockSource & 0xFF);
            if (word != slot.globalWord(vesk::GLOBAL_CLOCK_SOURCE_AND_RATE)) {
                AtomicStore(gMLNRMUVVESK, 0);
                *waitForLock = true;
            }
        } else {
            word = vesk::clockWord(m_CurrentRateIndex & 0xFF, SYNC_ARX1);  // the master's stream
        }
        slot.globalWord(vesk::GLOBAL_CLOCK_SOURCE_AND_RATE) = word;
        if (!writeRegister(&slot, sectionAddress(&slot, 0) + vesk::GLOBAL_CLOCK_SOURCE_AND_RATE, 4, &word))
            return false;
    }
    return true;
}

// Sleeps 1 ms at a time, up to 200 ms, until every device accepted its word.
void MUVVESK::waitForClockAcceptance() {
    for (unsigned int round = 0; round < kAcceptRounds && AtomicLoad(gNATWFMUVVESK) != 0; ++round)
        IOSleep(kAcceptSleepMs);
}

// The streams of the restart, whatever the outcome of the waits.
void MUVVESK::restartStreams() {
    AllocateStreams();
    StartStreams();
    if (m_pAudioEngine) m_pAudioEngine->CreateStreams();
}

void MUVVESK::SortSlotsByGuid() {
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) m_SlotOrder[i] = i;
    for (unsigned int pass = 0; pass + 1 < kMaxDeviceSlots; ++pass) {
        for (unsigned int j = 0; j + 1 < kMaxDeviceSlots - pass; ++j) {
            const VESK_DEVICE_STRUCT& left = m_Devices[m_SlotOrder[j]];
            const VESK_DEVICE_STRUCT& right = m_Devices[m_SlotOrder[j + 1]];
            bool rightSmaller = right.nub && (!left.nub || right.guid < left.guid);
            if (rightSmaller) std::swap(m_SlotOrder[j], m_SlotOrder[j + 1]);
        }
    }
}

// Returns true when the requested master had to be replaced.
bool MUVVESK::chooseMaster() {
    AtomicStore(m_MasterSlotIndex, 0);
    bool found = false;
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        const VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (slot.nub && slot.state == DEVICE_STATE_ACTIVE && slot.guid == m_CurrentMasterGuid) {
            AtomicStore(m_MasterSlotIndex, i);
            m_MasterBusId = slot.busId;
            found = true;
        }
    }
    if (found) return false;

    IOLog("MUVVESK: RestartStreaming - Master device was not found, assigning a default master\n");
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        const VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (slot.nub && slot.state == DEVICE_STATE_ACTIVE) {
            AtomicStore(m_MasterSlotIndex, i);
            m_RequestedMasterGuid = m_CurrentMasterGuid = slot.guid;
            m_MasterBusId = slot.busId;
            break;
        }
    }
    m_RequestedClockSource = m_CurrentClockSource = SYNC_INTERNAL;
    return true;
}

// The names the master's list holds replace the first ones; the empty name
// ends the list, and a name the field ends in is left out.
void MUVVESK::readMasterSyncNames(const VESK_DEVICE_STRUCT& master) {
    vesk::NameListWalker walker(&master.global[vesk::GLOBAL_SYNC_NAMES / 4], vesk::NAME_LIST_SIZE);
    char name[kClockSourceNameSize];
    vesk::ListedName found;
    for (unsigned int i = 0; i < kNumClockSources && walker.next(name, sizeof name, &found); ++i) {
        if (!found.ended || found.length == 0) break;
        std::memset(m_ClockSourceNames[i], 0, kClockSourceNameSize);  // no longer name's tail stays
        std::memcpy(m_ClockSourceNames[i], name, std::min<size_t>(found.length, sizeof name - 1));
    }
}

// Sleeps 4 ms at a time, up to 1 s; the status is read only after the
// master reported a lock change.
void MUVVESK::waitForMasterLock(VESK_DEVICE_STRUCT& master) {
    SInt32 last = 0;
    for (unsigned int round = 0; round < kLockRounds; ++round) {
        SInt32 cur = AtomicLoad(gMLNRMUVVESK);
        if (cur != last) {
            UInt32 status;
            if (!readRegister(&master, sectionAddress(&master, 0) + vesk::GLOBAL_STATUS, 4,
                              &status)) {
                IOLog("MUVVESK: Could not read Master clock status!\n");
            } else if (status & vesk::GLOBAL_STATUS_LOCKED) {
                return;
            }
        }
        IOSleep(kLockSleepMs);
        last = cur;
    }
}

// ---------------------------------------------------------------------------
// Streams

namespace {

// A receive slot holds the isochronous header, the CIP header and the data
// blocks, with room to spare.
constexpr UInt32 kReceiveSlack = 24;
constexpr UInt32 kReceiveExtraBytes = vesk::kIsochHeaderBytes + vesk::kCipHeaderBytes + kReceiveSlack;

// Bytes of a packet slot beyond the stream's largest data blocks.
UInt32 slotExtraBytes(UInt32 direction) {
    return direction == kStreamDirectionSend ? vesk::kCipHeaderBytes : kReceiveExtraBytes;
}

// The largest data blocks of a stream's packets, from its slot size.
UInt32 maxDataBytes(const _VESK_STREAM_STRUCT& s) { return s.maxPacketSize - slotExtraBytes(s.direction); }
constexpr UInt32 kChannelBandwidthExtra = 20;
constexpr UInt32 kCallbackWaitLogEvery = 2000;
constexpr UInt32 kMidiRingsPerDevice = ytar::vesk::kMidiPortsPerDevice;

const char* directionName(UInt32 direction) {
    return direction == kStreamDirectionSend ? "Send" : "Recv";
}
const char* streamName(UInt32 direction) {
    return direction == kStreamDirectionSend ? "Send" : "Receive";
}

// Largest isochronous payload at a speed.
UInt32 maxPayloadAt(IOFWSpeed speed) {
    switch (speed) {
        case kFWSpeed100MBit: return 512;
        case kFWSpeed200MBit: return 1024;
        case kFWSpeed400MBit: return 2048;
        default: return 4096;
    }
}

}  // namespace

IOFireWireBus* MUVVESK::busOf(const _VESK_STREAM_STRUCT* stream) const {
    const VESK_DEVICE_STRUCT& slot = m_Devices[stream->deviceSlot];
    return slot.nub ? slot.nub->unit()->getBus() : nullptr;
}

void MUVVESK::ClearStreamTables() {
    m_SendStreamCount = 0;
    m_ReceiveStreamCount = 0;
    std::memset(m_SendStreams, 0, sizeof m_SendStreams);
    std::memset(m_ReceiveStreams, 0, sizeof m_ReceiveStreams);
}

bool MUVVESK::AllocateStreams() {
    m_SendStreamCount = 0;
    m_ReceiveStreamCount = 0;
    m_TimingReferenceStream = 0;
    bool referenceFound = false;

    for (unsigned int order = 0; order < kMaxDeviceSlots; ++order) {
        UInt32 index = m_SlotOrder[order];
        VESK_DEVICE_STRUCT& slot = m_Devices[index];
        if (!slot.nub || slot.state != DEVICE_STATE_ACTIVE) continue;
        IOFWSpeed speed = slot.nub->unit()->FWSpeed();
        UInt32 outputRings = 0, inputRings = 0;
        const UInt32 firstSend = m_SendStreamCount, firstReceive = m_ReceiveStreamCount;
        auto stillActive = [&slot] { return slot.state == DEVICE_STATE_ACTIVE; };
        for (UInt32 e = 0; e < slot.rxCount && stillActive(); ++e)
            buildStream(index, e, kStreamDirectionSend, speed, &outputRings, nullptr);
        for (UInt32 e = 0; e < slot.txCount && stillActive(); ++e)
            buildStream(index, e, kStreamDirectionReceive, speed, &inputRings, &referenceFound);
        if (!stillActive()) withdrawDeviceStreams(index, firstSend, firstReceive, &referenceFound);
    }
    if (!referenceFound && m_ReceiveStreamCount > 0)
        IOLog("MUVVESK: the master has no receive stream, timing follows receive stream 0\n");

    // The callbacks-in-progress count is never reset here: late callbacks of
    // the last streams may still be counting themselves out.
    AtomicStore(gSAMUVVESK, 1);
    return true;
}

void MUVVESK::SetStreamFormat(_VESK_STREAM_STRUCT& s, UInt32 rate) {
    const bool send = s.direction == kStreamDirectionSend;
    s.blockQuadlets = s.audioChannels + s.midiPresent;
    s.samplesPerFrameMax = SamplingRateToSamplesPerFrameMax(rate);
    s.maxPacketSize = s.samplesPerFrameMax * s.blockQuadlets * 4 + slotExtraBytes(s.direction);
    s.sytInterval = GetSYTIntervalBySampleRate(rate);
    s.highRateLayout = vesk::highRateLayout(rate);

    // EOH, FMT AM824, no SYT; the source ID follows with the stream's node.
    vesk::CipHeader cip;
    cip.dbs = UInt8(vesk::dataBlockQuadlets(s.audioChannels, s.midiPresent, s.highRateLayout));
    cip.fdf = UInt8(SampleRateToFDF(s.highRateLayout ? rate / 2 : rate));
    vesk::writeCip(cip, s.cip.bytes());

    if (send) {
        s.expectedCallbackTime = kNoTime;
        s.nextPresentationTime = kNoTime;
        s.resyncTolerance = s.sytInterval * vesk::kOffsetsPerSecond / (rate * 10);
        s.minPhaseError = 0x7FFFFFFF;
        s.maxPhaseError = SInt32(0x80000000);
    }
}

// The next record of the direction's table for one device entry. A stream
// that cannot be built leaves the record unused, and the MIDI rings it was
// given stay given.
bool MUVVESK::buildStream(UInt32 slotIndex, UInt32 entry, UInt32 direction, IOFWSpeed speed,
                          UInt32* ringsUsed, bool* referenceFound) {
    const bool send = direction == kStreamDirectionSend;
    UInt32& count = send ? m_SendStreamCount : m_ReceiveStreamCount;
    if (count >= kMaxStreamsPerDirection) {
        IOLog("MUVVESK: %s Stream of device %d entry %d refused, no more than %d streams\n",
              streamName(direction), (int)slotIndex, (int)entry, (int)kMaxStreamsPerDirection);
        return false;
    }
    _VESK_STREAM_STRUCT& stream = (send ? m_SendStreams : m_ReceiveStreams)[count];
    initStream(stream, slotIndex, entry, direction, count);
    if (!streamFitsBus(stream, speed)) return false;
    assignMidiRings(stream, ringsUsed);
    if (!createStreamPorts(stream, speed) || !allocateStreamChannel(stream, speed)) {
        teardownStream(&stream);
        return false;
    }
    finishStream(stream, referenceFound);
    count += 1;
    return true;
}

// The record from the device entry, the rate and the current ring sizes.
void MUVVESK::initStream(_VESK_STREAM_STRUCT& stream, UInt32 slotIndex, UInt32 entry, UInt32 direction,
                         UInt32 number) {
    const bool send = direction == kStreamDirectionSend;
    const VESK_DEVICE_STRUCT& slot = m_Devices[slotIndex];
    std::memset(&stream, 0, sizeof stream);
    stream.state = kStreamAllocated;
    stream.direction = direction;
    stream.interface = this;
    stream.deviceSlot = slotIndex;
    stream.deviceEntry = entry;
    stream.streamNumber = number;
    stream.audioChannels = send ? slot.rx[entry].audioChannels : slot.tx[entry].audioChannels;
    stream.midiPorts = send ? slot.rx[entry].midiPorts : slot.tx[entry].midiPorts;
    stream.midiPresent = stream.midiPorts != 0;
    SetStreamFormat(stream, m_CurrentRate);
    stream.groupCount = send ? m_CurrentParams.sendGroupsPerRing : m_CurrentParams.receiveGroupsPerRing;
    stream.packetCount = stream.groupCount *
                         (send ? m_CurrentParams.sendPacketsPerGroup : m_CurrentParams.receivePacketsPerGroup);
}

// The device's counts are outside input: an entry without channels makes no
// stream, and one whose packets the bus cannot carry is refused.
bool MUVVESK::streamFitsBus(const _VESK_STREAM_STRUCT& stream, IOFWSpeed speed) {
    const char* name = streamName(stream.direction);
    if (stream.blockQuadlets == 0 || stream.audioChannels > 0xFFFF) {
        IOLog("MUVVESK: %s Stream %d has no channels, device %d entry %d skipped\n", name,
              (int)stream.streamNumber, (int)stream.deviceSlot, (int)stream.deviceEntry);
        return false;
    }
    const UInt32 payload = maxDataBytes(stream) + vesk::kCipHeaderBytes;
    if (payload > maxPayloadAt(speed)) {
        IOLog("MUVVESK: %s Stream %d packets of %llu bytes exceed the bus speed, device %d entry %d skipped\n",
              name, (int)stream.streamNumber, (unsigned long long)payload, (int)stream.deviceSlot,
              (int)stream.deviceEntry);
        return false;
    }
    return true;
}

// At most 8 ports a stream, each with the device's next free ring of the
// direction (16 a device).
void MUVVESK::assignMidiRings(_VESK_STREAM_STRUCT& stream, UInt32* ringsUsed) {
    const bool send = stream.direction == kStreamDirectionSend;
    const char* name = streamName(stream.direction);
    if (stream.midiPorts > kMaxMidiPortsPerStream) {
        IOLog("MUVVESK: %s Stream %d MIDI ports (%d) exceeded limit (%d)\n", name, (int)stream.deviceEntry,
              (int)stream.midiPorts, (int)kMaxMidiPortsPerStream);
        stream.midiPorts = kMaxMidiPortsPerStream;
    }
    for (UInt32 p = 0; p < stream.midiPorts; ++p) {
        if (*ringsUsed >= kMidiRingsPerDevice) {
            IOLog("MUVVESK: %s Stream %d MIDI ports exceeded device limit (%d)\n", name, (int)stream.deviceEntry,
                  (int)kMidiRingsPerDevice);
            break;
        }
        const UInt32 slot = stream.deviceSlot;
        UInt32 ring = send ? midiOutputRing(slot, *ringsUsed) : midiInputRing(slot, *ringsUsed);
        DEVICE_MIDI_BUFFER* buffer = &m_pMidiBuffers[ring];
        buffer->writeIndex = 0;
        buffer->readIndex = 0;
        if (send) {
            buffer->pacingCount = 0;
            buffer->reserved1 = 0;
        }
        stream.midiRings[p] = buffer;
        *ringsUsed += 1;
    }
}

// The device's port, the packet program and the host's port.
bool MUVVESK::createStreamPorts(_VESK_STREAM_STRUCT& stream, IOFWSpeed speed) {
    const bool send = stream.direction == kStreamDirectionSend;
    const char* name = directionName(stream.direction);
    stream.port = new MUVVESKIsocPort;
    if (!stream.port || !stream.port->init()) {
        IOLog("MUVVESK: Unable to create %s Isoch. port\n", name);
        return false;
    }
    stream.port->SetStream(&stream);
    stream.port->SetMaxSpeed(speed);

    IOReturn status = send ? PrepareSendDCLs(&stream) : PrepareRecvDCLs(&stream);
    if (status != kIOReturnSuccess) {
        IOLog("MUVVESK: Unable to prepare %s DCLs, error = %08x (%s)\n", name, status, stringFromReturn(status));
        return false;
    }
    IOFireWireBus* bus = busOf(&stream);
    stream.localPort = bus ? bus->createLocalIsochPort(send, stream.program, &stream.taskInfo, 0, 0, 0) : nullptr;
    if (!stream.localPort) {
        IOLog("MUVVESK: Unable to create %s Local Isoch. port\n", name);
        return false;
    }
    return true;
}

// The channel between the two ports; its allocation writes the channel into
// the device (MUVVESKIsocPort::allocatePort).
bool MUVVESK::allocateStreamChannel(_VESK_STREAM_STRUCT& stream, IOFWSpeed speed) {
    const char* name = directionName(stream.direction);
    const UInt32 bandwidth = maxDataBytes(stream) + kChannelBandwidthExtra;
    stream.channel = busOf(&stream)->createIsochChannel(true, bandwidth, speed);
    if (!stream.channel) {
        IOLog("MUVVESK: Unable to create %s Isoch. channel\n", name);
        return false;
    }
    if (stream.direction == kStreamDirectionSend) {
        stream.channel->setTalker(stream.localPort);
        stream.channel->addListener(stream.port);
    } else {
        stream.channel->setTalker(stream.port);
        stream.channel->addListener(stream.localPort);
    }
    IOReturn status = stream.channel->allocateChannel();
    if (status != kIOReturnSuccess) {
        IOLog("MUVVESK: Unable to allocate %s Isoch. channel, error = %08x (%s)\n", name, status,
              stringFromReturn(status));
        m_Devices[stream.deviceSlot].state = DEVICE_STATE_NO_BUS_RESOURCES;
        return false;
    }
    return true;
}

// The source ID; a receive stream's running state, and whether it is the
// timing reference: the master's first transmitter, once its stream exists.
void MUVVESK::finishStream(_VESK_STREAM_STRUCT& stream, bool* referenceFound) {
    const bool send = stream.direction == kStreamDirectionSend;
    vesk::setCipSid(stream.cip.bytes(), UInt8(send ? m_LocalNodeID : m_Devices[stream.deviceSlot].nodeNumber));
    if (!send) {
        stream.expectedDBC = kDbcUnknown;
        AtomicStore(stream.packetsValid, 0);
        if (stream.deviceSlot == m_MasterSlotIndex && stream.deviceEntry == 0) {
            m_TimingReferenceStream = stream.streamNumber;
            *referenceFound = true;
        }
    }
    stream.coreAudioEngineStarted = 0;
}

// A device streams whole or not at all: once the bus refuses one of its
// channels, the streams it already has are released, so that their bandwidth
// serves the devices after it and its state tells why it is silent. The next
// restart finds it active again and tries anew.
void MUVVESK::withdrawDeviceStreams(UInt32 slotIndex, UInt32 firstSend, UInt32 firstReceive,
                                    bool* referenceFound) {
    IOLog("MUVVESK: device %d could not allocate bus resources, left out of streaming\n",
          (int)slotIndex);
    for (UInt32 i = firstReceive; i < m_ReceiveStreamCount; ++i) teardownStream(&m_ReceiveStreams[i]);
    for (UInt32 i = firstSend; i < m_SendStreamCount; ++i) teardownStream(&m_SendStreams[i]);
    if (*referenceFound && m_TimingReferenceStream >= firstReceive) {
        m_TimingReferenceStream = 0;
        *referenceFound = false;
    }
    std::memset(&m_ReceiveStreams[firstReceive], 0,
                sizeof(_VESK_STREAM_STRUCT) * (kMaxStreamsPerDirection - firstReceive));
    std::memset(&m_SendStreams[firstSend], 0,
                sizeof(_VESK_STREAM_STRUCT) * (kMaxStreamsPerDirection - firstSend));
    m_ReceiveStreamCount = firstReceive;
    m_SendStreamCount = firstSend;
}

void MUVVESK::teardownStream(_VESK_STREAM_STRUCT* stream) {
    if (stream->channel) {
        stream->channel->stop();
        stream->channel->releaseChannel();
        stream->channel->release();
        stream->channel = nullptr;
    }
    if (stream->localPort) {
        stream->localPort->release();
        stream->localPort = nullptr;
    }
    CleanupDCLs(stream);
    if (stream->port) {
        stream->port->release();
        stream->port = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Programs, written in VeskDCLPrograms.cpp

IOReturn MUVVESK::PrepareSendDCLs(_VESK_STREAM_STRUCT* s) {
    return VeskWriteSendProgram(s, busOf(s), m_CurrentParams.sendPacketsPerGroup);
}

IOReturn MUVVESK::PrepareRecvDCLs(_VESK_STREAM_STRUCT* s) {
    return VeskWriteReceiveProgram(s, busOf(s), m_CurrentParams.receivePacketsPerGroup);
}

void MUVVESK::CleanupDCLs(_VESK_STREAM_STRUCT* s) { VeskFreeProgram(s); }

// ---------------------------------------------------------------------------
// Start and stop

void MUVVESK::writeEnable(UInt32 value, bool onlyReadable) {
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (!slot.nub || slot.state != DEVICE_STATE_ACTIVE) continue;
        if (onlyReadable && (m_Removed[i] || !slot.globalRead)) continue;
        slot.globalWord(vesk::GLOBAL_ENABLE) = value;
        UInt32 word = value;
        writeRegister(&slot, sectionAddress(&slot, 0) + vesk::GLOBAL_ENABLE, 4, &word);
    }
}

bool MUVVESK::StartStreams() {
    ResetTimingRecovery();
    for (UInt32 i = 0; i < m_ReceiveStreamCount; ++i) {
        _VESK_STREAM_STRUCT& s = m_ReceiveStreams[i];
        s.state = kStreamStarted;
        s.nextGroup = 0;
        s.channel->start();
    }
    for (UInt32 i = 0; i < m_SendStreamCount; ++i) {
        _VESK_STREAM_STRUCT& s = m_SendStreams[i];
        s.sytDeltaReadIndex = kSytDeltaUnplaced;
        AtomicStore(s.resyncRequest, 1);
        s.state = kStreamPriming;
        const UInt32 perGroup = m_CurrentParams.sendPacketsPerGroup;
        for (UInt32 g = 0; g < s.groupCount; ++g) {
            FillFirewireBuffers(&s.groups[g]);
            s.localPort->notify(kFWNuDCLModifyNotification,
                                reinterpret_cast<void**>(s.groups[g].sendDCLs), perGroup);
        }
        s.state = kStreamStarted;
        s.nextGroup = 0;
        s.channel->start();
    }
    writeEnable(1, false);
    return true;
}

void MUVVESK::StopStreaming(bool writeHardware) {
    // Cleared before the channels stop and the count is waited for, so that
    // no stream is freed under a running callback.
    AtomicStore(gSAMUVVESK, 0);
    AtomicStore(gDTTHMUVVESK, 0);
    if (m_pAudioEngine) {
        m_EnginePaused = m_pAudioEngine->getState() == kIOAudioEngineRunning;
        if (m_EnginePaused) m_pAudioEngine->pauseAudioEngine();
    }
    m_ReportRelease = writeHardware;

    for (UInt32 i = 0; i < m_SendStreamCount; ++i)
        if (m_SendStreams[i].channel) m_SendStreams[i].channel->stop();
    for (UInt32 i = 0; i < m_ReceiveStreamCount; ++i)
        if (m_ReceiveStreams[i].channel) m_ReceiveStreams[i].channel->stop();

    waitForCallbacks();

    if (writeHardware) writeEnable(0, true);

    for (UInt32 i = 0; i < m_ReceiveStreamCount; ++i) teardownStream(&m_ReceiveStreams[i]);
    for (UInt32 i = 0; i < m_SendStreamCount; ++i) teardownStream(&m_SendStreams[i]);
    if (m_pAudioEngine) m_pAudioEngine->RemoveStreams();

    ClearStreamTables();
    m_ReportRelease = 1;
}

void MUVVESK::waitForCallbacks() {
    for (UInt32 sleeps = 0; AtomicLoad(gCACMUVVESK) != 0;) {
        IOSleep(1);
        if (++sleeps % kCallbackWaitLogEvery == 0) IOLog("MUVVESK Callback Active Wait %d\n", (int)sleeps);
    }
}

void MUVVESK::DetachEngineBuffers() {
    for (_VESK_STREAM_STRUCT* table : {m_SendStreams, m_ReceiveStreams}) {
        for (UInt32 i = 0; i < kMaxStreamsPerDirection; ++i) {
            AtomicStore(table[i].engineBuffer, nullptr);
            AtomicStore(table[i].engineBufferSize, 0);
        }
    }
    waitForCallbacks();
}

// ---------------------------------------------------------------------------
// Group callbacks, on the isochronous thread. They take no lock and
// allocate nothing; the count in progress lets stop wait for them.

// The ring serves its groups in order: a callback for another group than
// the expected one is counted (error word 0) and the expected group served,
// so that the ring position never drifts.
template <class Work>
void MUVVESK::serveGroup(ISOCH_GROUP_INFO* called, Work work) {
    _VESK_STREAM_STRUCT* s = called->stream;
    MUVVESK* self = s->interface;
    const UInt32 expected = s->nextGroup;
    ISOCH_GROUP_INFO* group = called;
    if (called->index != expected) {
        AtomicAdd(self->m_ErrorCounters[0], 1u);
        group = &s->groups[expected];
    }
    work(self, group);
    AtomicStore(s->nextGroup, expected + 1 == s->groupCount ? 0 : expected + 1);
}

void MUVVESK::SendGroupCallback(void* refcon) {
    AtomicAdd(gCACMUVVESK, 1);
    auto* called = static_cast<ISOCH_GROUP_INFO*>(refcon);
    if (AtomicLoad(gSAMUVVESK) == 1 && called && called->stream) {
        serveGroup(called, [](MUVVESK* self, ISOCH_GROUP_INFO* group) {
            // While a bus reset is pending the ring keeps going out: with
            // packets that carry no data, not the last ring's audio again.
            if (AtomicLoad(gDTTHMUVVESK) == 0)
                self->FillFirewireBuffers(group);
            else
                self->fillEmptyGroup(group);
            group->stream->localPort->notify(kFWNuDCLModifyNotification,
                                             reinterpret_cast<void**>(group->sendDCLs),
                                             self->m_CurrentParams.sendPacketsPerGroup);
        });
    }
    AtomicAdd(gCACMUVVESK, -1);
}

void MUVVESK::RecvGroupCallback(DCLCommand* command) {
    AtomicAdd(gCACMUVVESK, 1);
    uint64_t uptime = 0;
    clock_get_uptime(&uptime);
    auto* called = reinterpret_cast<ISOCH_GROUP_INFO*>(reinterpret_cast<DCLCallProc*>(command)->procData);
    if (AtomicLoad(gSAMUVVESK) == 1 && AtomicLoad(gDTTHMUVVESK) == 0 && called && called->stream)
        serveGroup(called, [uptime](MUVVESK* self, ISOCH_GROUP_INFO* group) {
            self->ReadFirewireBuffers(group, uptime);
        });
    AtomicAdd(gCACMUVVESK, -1);
}

void MUVVESK::RecvOverrunCallback(DCLCommand* command) {
    auto* call = reinterpret_cast<DCLCallProc*>(command);
    auto* s = reinterpret_cast<_VESK_STREAM_STRUCT*>(call->procData);
    IOLog("MUVVESK: Receive [%d] Overrun encountered\n", s ? (int)s->streamNumber : -1);
}

void MUVVESK::fillEmptyGroup(ISOCH_GROUP_INFO* group) {
    _VESK_STREAM_STRUCT* s = group->stream;
    const UInt32 perGroup = m_CurrentParams.sendPacketsPerGroup;
    for (UInt32 p = 0; p < perGroup; ++p) {
        UInt8* header = s->headerArea + vesk::kCipHeaderBytes * s->nextHeaderSlot;
        s->nextHeaderSlot = s->nextHeaderSlot + 1 == s->packetCount ? 0 : s->nextHeaderSlot + 1;
        vesk::writeCipFrom(s->cip.bytes(), vesk::cipDbc(s->cip.bytes()), vesk::kNoSyt, header);
        VESK_PACKET_INFO& packet = group->packets[p];
        packet.syt = vesk::kNoSyt;
        packet.dataBlocks = 0;
        packet.dbc = vesk::cipDbc(s->cip.bytes());
        packet.buffer = header;
        IOVirtualRange range = {reinterpret_cast<IOVirtualAddress>(header), vesk::kCipHeaderBytes};
        packet.sendDCL->setRanges(1, &range);
    }
}

void MUVVESK::RewindEngineStreams() {
    for (UInt32 i = 0; i < m_ReceiveStreamCount; ++i) AtomicStore(m_ReceiveStreams[i].engineWritePosition, 0);
    for (UInt32 i = 0; i < m_SendStreamCount; ++i) {
        AtomicStore(m_SendStreams[i].engineWritePosition, 0);
        m_SendStreams[i].engineFrameOffset = 0;
    }
}

void MUVVESK::RequestSendStreamResync() {
    for (UInt32 i = 0; i < m_SendStreamCount; ++i) AtomicStore(m_SendStreams[i].resyncRequest, 1);
}

void MUVVESK::AgeReceiveStreams() {
    for (UInt32 i = 0; i < m_ReceiveStreamCount; ++i)
        AtomicAdd(m_ReceiveStreams[i].idleTicks, 1u);
}

void MUVVESK::FillReceivingFlags(unsigned int slot, SInt32 flags[2]) {
    flags[0] = flags[1] = 0;
    for (UInt32 i = 0; i < m_ReceiveStreamCount; ++i) {
        const _VESK_STREAM_STRUCT& s = m_ReceiveStreams[i];
        if (s.deviceSlot != slot || s.deviceEntry > 1) continue;
        flags[s.deviceEntry] = AtomicLoad(s.packetsValid) && AtomicLoad(s.idleTicks) < 15;
    }
}
