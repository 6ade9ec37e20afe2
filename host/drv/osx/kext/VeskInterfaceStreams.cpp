// The restart machine and the isochronous streams of the interface service.
#include "Vesk1394AudioDevice.h"
#include "Vesk1394AudioEngine.h"
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

#include <cstring>
#include <utility>

using namespace ytar::vesk;

namespace {

constexpr unsigned int kAcceptRounds = 200;
constexpr unsigned int kAcceptSleepMs = 1;
constexpr unsigned int kLockRounds = 250;
constexpr unsigned int kLockSleepMs = 4;
constexpr UInt32 kSlaveClockSource = 8;  // ARX 1: the master's stream

struct ModeRow {
    UInt32 packetsPerGroup;
    UInt32 sampleOffset;
};
constexpr ModeRow kModes[vesk_rates::kMaxOperationMode + 1] = {{10, 10}, {12, 14}, {14, 16}, {14, 20}};

}  // namespace

VESK_ISOCH_BUFFER_PARAMS ComputeIsochBufferParams(UInt32 rate, UInt32 opMode) {
    if (opMode > vesk_rates::kMaxOperationMode) opMode = vesk_rates::kDefaultOperationMode;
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

    if (self->m_RestartRequest != self->m_RestartAcknowledged) {
        IOLog("MUVVESK::Processing RestartRequest\n");
        self->m_RestartAcknowledged = self->m_RestartRequest;
        if (gSAMUVVESK)
            self->StopStreaming(true);
        else if (self->m_pAudioEngine)
            self->m_pAudioEngine->beginConfigurationChange();
        self->m_RestartCountdown = self->m_DeviceCount > 0 ? 2 : 0;
    } else if (self->m_RestartCountdown > 0) {
        if (--self->m_RestartCountdown == 0) {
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
    for (UInt32 i = 1; i < vesk_rates::kNumRates; ++i) {
        if (caps & (1u << i)) {
            *index = i;
            return true;
        }
    }
    *index = 1;
    return false;
}

bool fallbackSource(UInt32 caps, UInt32* source) {
    for (int i = vesk_rates::kClockSourceInternal; i >= 0; --i) {
        if (caps & (1u << i)) {
            *source = static_cast<UInt32>(i);
            return true;
        }
    }
    *source = vesk_rates::kClockSourceInternal;
    return false;
}

}  // namespace

void MUVVESK::RestartStreaming() {
    m_RestartInProgress = 1;
    IOLog("MUVVESK::RestartStreaming (sr %d, clksrc %d, opmode %d)\n", (int)m_RequestedRate,
          (int)m_RequestedClockSource, (int)m_OpMode);

    m_CurrentClockSource = m_RequestedClockSource;
    m_CurrentRateIndex = m_RequestedRateIndex;
    m_CurrentRate = m_RequestedRate;
    m_CurrentMasterGuid = m_RequestedMasterGuid;

    if (!m_pAudioEngine) createAudioEngine();
    ClearStreamTables();

    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (m_Devices[i].nub) PopulateGlobalDeviceStruct(&m_Devices[i]);

    auto active = [this](unsigned int i) {
        return m_Devices[i].nub && m_Devices[i].state == DEVICE_STATE_ACTIVE;
    };
    bool anyActive = false;
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) anyActive = anyActive || active(i);
    if (!anyActive) {
        IOLog("MUVVESK: No device is active, need to restart\n");
        OSIncrementAtomic(reinterpret_cast<volatile SInt32*>(&m_RestartRequest));
        return;
    }

    SortSlotsByGuid();
    bool configurationChanged = chooseMaster();

    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        if (active(i) && m_Devices[i].busId != m_MasterBusId) {
            IOLog("MUVVESK: device %d ignored (the master device is on a different firewire bus)\n",
                  (int)i);
            m_Devices[i].state = DEVICE_STATE_FAILED;
            RelinquishOwnership(&m_Devices[i]);
        }
    }

    VESK_DEVICE_STRUCT& master = m_Devices[m_MasterSlotIndex];
    UInt32 caps = master.globalWord(vesk::GLOBAL_CLOCK_CAPS);
    m_RateCaps = caps & vesk::kClockCapsRateMask;
    m_SourceCaps = (caps >> vesk::kClockCapsSourceShift) & 0x10FF;

    bool waitForLock = false;
    if (!(m_RateCaps & (1u << m_CurrentRateIndex))) {
        waitForLock = fallbackRate(m_RateCaps, &m_RequestedRateIndex);
        m_CurrentRateIndex = m_RequestedRateIndex;
        m_RequestedRate = m_CurrentRate = SampleIndexToSampleRate(m_CurrentRateIndex);
        IOLog("MUVVESK: requested sample rate unsupported, changed to %d\n", (int)m_CurrentRate);
        configurationChanged = true;
    }
    if (!(m_SourceCaps & (1u << m_RequestedClockSource))) {
        waitForLock = fallbackSource(m_SourceCaps, &m_RequestedClockSource) || waitForLock;
        m_CurrentClockSource = m_RequestedClockSource;
        IOLog("MUVVESK: requested clock source unsupported, changed to %d\n",
              (int)m_CurrentClockSource);
        configurationChanged = true;
    }

    // The ring sizes follow the rate actually streamed, after any fallback.
    UpdateIsochBufferParams();
    m_CurrentParams = m_RequestedParams;

    readMasterSyncNames(master);

    gNATWFMUVVESK = 0;
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (active(i)) OSIncrementAtomic(&gNATWFMUVVESK);

    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        if (!active(i)) continue;
        VESK_DEVICE_STRUCT& slot = m_Devices[i];
        UInt32 word;
        if (i == m_MasterSlotIndex) {
            word = vesk::clockWord(m_CurrentRateIndex & 0xFF, m_CurrentClockSource & 0xFF);
            if (word != slot.globalWord(vesk::GLOBAL_CLOCK_SOURCE_AND_RATE)) {
                gMLNRMUVVESK = 0;
                waitForLock = true;
            }
        } else {
            word = vesk::clockWord(m_CurrentRateIndex & 0xFF, kSlaveClockSource);
        }
        slot.globalWord(vesk::GLOBAL_CLOCK_SOURCE_AND_RATE) = word;
        if (!writeRegister(&slot, sectionAddress(&slot, 0) + vesk::GLOBAL_CLOCK_SOURCE_AND_RATE, 4,
                           &word)) {
            IOLog("MUVVESK: Could not set clock source and rate!\n");
            OSIncrementAtomic(reinterpret_cast<volatile SInt32*>(&m_RestartRequest));
            return;
        }
    }

    for (unsigned int round = 0; round < kAcceptRounds && gNATWFMUVVESK != 0; ++round)
        IOSleep(kAcceptSleepMs);

    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
        if (active(i)) PopulateDeviceStruct(&m_Devices[i]);

    if (waitForLock) waitForMasterLock(master);

    AllocateStreams();
    StartStreams();
    if (m_pAudioEngine) m_pAudioEngine->CreateStreams();

    if (m_DevicesAdded != 0) {
        m_DevicesAdded = 0;
        NotifyClientsOfEvent(BUS_NOTIFICATION_DEVICES_ADDED);
    }
    if (configurationChanged) NotifyClientsOfEvent(BUS_NOTIFICATION_CONFIG_CHANGED);
    m_RestartInProgress = 0;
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
    m_MasterSlotIndex = 0;
    bool found = false;
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        const VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (slot.nub && slot.state == DEVICE_STATE_ACTIVE && slot.guid == m_CurrentMasterGuid) {
            m_MasterSlotIndex = i;
            m_MasterBusId = slot.busId;
            found = true;
        }
    }
    if (found) return false;

    IOLog("MUVVESK: RestartStreaming - Master device was not found, assigning a default master\n");
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        const VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (slot.nub && slot.state == DEVICE_STATE_ACTIVE) {
            m_MasterSlotIndex = i;
            m_RequestedMasterGuid = m_CurrentMasterGuid = slot.guid;
            m_MasterBusId = slot.busId;
            break;
        }
    }
    m_RequestedClockSource = m_CurrentClockSource = vesk_rates::kClockSourceInternal;
    return true;
}

void MUVVESK::readMasterSyncNames(const VESK_DEVICE_STRUCT& master) {
    const UInt32* list = &master.global[vesk::GLOBAL_SYNC_NAMES / 4];
    unsigned int name = 0;
    size_t length = 0;
    char current[kClockSourceNameSize];
    for (size_t i = 0; i < vesk::NAME_LIST_SIZE && name < kNumClockSources; ++i) {
        char c = vesk::textChar(list, i);
        if (c == vesk::kNameSeparator) {
            current[length] = '\0';
            if (length == 0) break;  // the empty name ends the list
            std::memcpy(m_ClockSourceNames[name++], current, length + 1);
            length = 0;
        } else if (length < kClockSourceNameSize - 1) {
            current[length++] = c;
        }
    }
}

void MUVVESK::waitForMasterLock(VESK_DEVICE_STRUCT& master) {
    SInt32 last = 0;
    for (unsigned int round = 0; round < kLockRounds; ++round) {
        SInt32 cur = gMLNRMUVVESK;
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
// Streams: the isochronous layer is added on top of these.

void MUVVESK::ClearStreamTables() {}
bool MUVVESK::AllocateStreams() { return true; }
bool MUVVESK::StartStreams() { return true; }
void MUVVESK::StopStreaming(bool) { gDTTHMUVVESK = 0; }
void MUVVESK::RequestSendStreamResync() {}
void MUVVESK::AgeReceiveStreams() {}
void MUVVESK::FillReceivingFlags(unsigned int, SInt32 flags[2]) { flags[0] = flags[1] = 0; }
