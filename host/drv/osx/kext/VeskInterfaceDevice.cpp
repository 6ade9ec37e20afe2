#include "VeskInterfaceDevice.h"

#include "Vesk1394AudioDevice.h"
#include "Vesk1394AudioEngine.h"
#include "Vesk1394AudioUserClient.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <libkern/OSByteOrder.h>
#include <libkern/c++/OSArray.h>

#include <cstring>

#define super IOAudioDevice
OSDefineMetaClassAndStructors(MUVVESK, IOAudioDevice)

AtomicPointer<MUVVESK> gpMUVVESK;
// The first instance to swap this from 0 to 1 continues in initHardware; a later one finds 1 and
// is refused.
volatile UInt32 sMainInterfaceSelected = 0;
volatile UInt32 gSAMUVVESK = 0;
volatile UInt32 gDTTHMUVVESK = 0;
volatile SInt32 gCACMUVVESK = 0;
// Counted down by NotificationWriteCallback when a device reports an accepted clock selection.
// Being signed, it can go below zero instead of wrapping to a huge value.
volatile SInt32 gNATWFMUVVESK = 0;
// Counted up when the device in the master slot reports a lock change; reports from other slots
// leave it alone.
volatile SInt32 gMLNRMUVVESK = 0;

using namespace ytar::vesk;

namespace {

constexpr UInt32 kRestartTimerPeriodUs = 200000;
// Bounds one pass over the ring, so a device that keeps writing cannot hold the work loop. The
// empty-ring test comes first, so the limit is reported when 101 entries were taken and another is
// waiting.
constexpr unsigned int kMaxDrainPerRun = 101;
constexpr UInt32 kDrainRetryMs = 1;
constexpr UInt32 kTransportTypeFireWire = 0x31333934;  // '1394'

const char* buildStamp() { return __DATE__ " " __TIME__; }

}  // namespace

// ---------------------------------------------------------------------------
// Service life cycle

// Page-aligned, so that it can be mapped by itself.
bool VeskSharedWord::allocate() {
    // A word that is already there is kept, so a second call just sets it back to zero.
    if (!m_pWord) m_pWord = static_cast<volatile UInt32*>(IOMallocAligned(sizeof(UInt32), 4096));
    if (m_pWord) AtomicStore(*m_pWord, 0);
    return m_pWord != nullptr;
}

// The size must match the one given to IOMallocAligned. Clearing the pointer makes a repeated call
// do nothing.
void VeskSharedWord::free() {
    if (m_pWord) IOFreeAligned(const_cast<UInt32*>(m_pWord), sizeof(UInt32));
    m_pWord = nullptr;
}

// IOAudioDevice calls this while starting, and returning false makes the start fail. The locks,
// the client set and the shared memory are created before the timers, and the service is published
// last, so that what handlers and clients rely on exists before they can run.
bool MUVVESK::initHardware(IOService* provider) {
    IOLog("MUVVESK: %s 3.5.3.8786 (x86_64) built %s\n", "MUV X", buildStamp());

    // Claimed before the superclass is set up or a global is written, so a refused second instance
    // leaves gpMUVVESK pointing at the first.
    if (!AtomicCompareSwap(sMainInterfaceSelected, 0u, 1u)) return false;
    if (!super::initHardware(provider)) return false;
    m_pClientsLock = IOLockAlloc();
    m_pNotificationLock = IOLockAlloc();
    if (!m_pClientsLock || !m_pNotificationLock) return false;

    AtomicStore(gSAMUVVESK, 0);
    AtomicStore(gDTTHMUVVESK, 0);
    AtomicStore(gCACMUVVESK, 0);
    // Lets code without an instance at hand find this one; NotificationWriteCallback queues its
    // entries through it.
    gpMUVVESK = this;
    m_ReportRelease = 1;

    // The capacity is a starting size, not a limit: an OSSet grows as clients are added.
    m_pClients = OSSet::withCapacity(1);
    if (!m_pClients) return false;

    resetState();
    m_pMidiBuffers = static_cast<DEVICE_MIDI_BUFFER*>(IOMallocAligned(kMidiSharedMemorySize, 4096));
    if (!m_pMidiBuffers) return false;
    // IOMallocAligned does not clear the block, so without this the buffers would start with
    // leftover kernel memory.
    std::memset(m_pMidiBuffers, 0, kMidiSharedMemorySize);
    if (!m_ReadyFlag.allocate()) return false;

    setDeviceName("Vesk II PLQ");
    setDeviceShortName("Vesk II");
    setManufacturerName("QV Technologies");
    setDeviceTransportType(kTransportTypeFireWire);
    setConfigurationApplicationBundle("com.orvelandtamsk.muvx");

    m_pRestartTimer = IOTimerEventSource::timerEventSource(this, &MUVVESK::TimerFired);
    if (!m_pRestartTimer) {
        IOLog("MUVVESK: Could not create timer event source\n");
        return false;
    }
    m_RestartTimerPeriodUs = kRestartTimerPeriodUs;
    // Adding the source does not arm it. StartDev sets the first timeout when the first device
    // arrives, and from then on the handler runs on the work loop.
    getWorkLoop()->addEventSource(m_pRestartTimer);

    // Equal head and tail mean an empty ring, so both are set before the timer that reads them
    // exists.
    AtomicStore(m_NotificationHead, 0);
    AtomicStore(m_NotificationTail, 0);
    m_pNotificationTimer =
        IOTimerEventSource::timerEventSource(this, &MUVVESK::NotificationTimerFired);
    if (!m_pNotificationTimer) {
        IOLog("MUVVESK: Could not create notification timer event source\n");
        return false;
    }
    getWorkLoop()->addEventSource(m_pNotificationTimer);

    AtomicStore(m_MidiReceived, 0);
    m_pMidiTimer = IOTimerEventSource::timerEventSource(this, &MUVVESK::MidiTimerFired);
    if (!m_pMidiTimer) return false;
    getWorkLoop()->addEventSource(m_pMidiTimer);

    // Publishing makes the service visible to matching clients, so it has to follow the setup
    // above.
    registerService();
    return true;
}

void MUVVESK::resetState() {
    m_DeviceCount = 0;
    m_ReadyFlag = 0;
    m_DevicesAdded = 0;
    std::memset(m_Devices, 0, sizeof m_Devices);
    std::memset(m_Removed, 0, sizeof m_Removed);
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) m_SlotOrder[i] = i;
    std::memset(&m_NicknameTable, 0, sizeof m_NicknameTable);
    std::memset(m_DisabledDevices, 0, sizeof m_DisabledDevices);

    m_RateCaps = vesk::kClockCapsRateMask;
    m_SourceCaps = kOfferedSourceCaps;
    // Zero to their ends: the whole table goes to the clients.
    std::memset(m_ClockSourceNames, 0, sizeof m_ClockSourceNames);
    for (unsigned int i = 0; i < kNumClockSources; ++i)
        CopyText(m_ClockSourceNames[i], ClockSourceIndexToDefaultName(i), kClockSourceNameSize);

    setRequestedRate(CLOCK_48000);
    m_RequestedClockSource = SYNC_INTERNAL;
    m_OpMode = OP_MODE_DEFAULT;
    m_CurrentMasterGuid = kNoDeviceGuid;
    m_RequestedMasterGuid = kNoDeviceGuid;
    m_MasterBusId = ~0ull;

    ClearStreamTables();
    m_TimingReferenceStream = 0;
    UpdateIsochBufferParams();
    ResetTimingRecovery();
    m_CurrentClockSource = m_RequestedClockSource;
    m_CurrentRateIndex = m_RequestedRateIndex;
    m_CurrentRate = m_RequestedRate;
    m_CurrentParams = m_RequestedParams;
    AtomicStore(m_MasterSlotIndex, 0);
    m_pAudioEngine = nullptr;
    AtomicStore(m_CoreAudioEngineStartRequested, 0);
    m_EnginePaused = 0;
    AtomicStore(m_MidiListeners, 0);

    ClearAudioErrorCount();
    AtomicStore(m_RestartRequest, 0);
    m_RestartAcknowledged = 0;
    AtomicStore(m_RestartCountdown, 0);
    AtomicStore(m_RestartInProgress, 0);
}

// Undoes initHardware, also when that stopped halfway, which is why the timers, the client set and
// the MIDI memory are tested before they are released.
void MUVVESK::free() {
    // Cleared just when it points here: an instance that initHardware refused must not take away
    // the pointer to the one in use.
    if (gpMUVVESK == this) gpMUVVESK = nullptr;
    for (IOTimerEventSource** timer : {&m_pRestartTimer, &m_pNotificationTimer, &m_pMidiTimer}) {
        if (*timer) {
            (*timer)->cancelTimeout();
            // Taken off the work loop before the object goes away, so that the timer cannot call
            // into freed memory.
            if (getWorkLoop()) getWorkLoop()->removeEventSource(*timer);
            (*timer)->release();
            *timer = nullptr;
        }
    }
    if (m_pClients) {
        m_pClients->release();
        m_pClients = nullptr;
    }
    for (IOLock** lock : {&m_pClientsLock, &m_pNotificationLock}) {
        IOLockFree(*lock);
        *lock = nullptr;
    }
    if (m_pMidiBuffers) {
        IOFreeAligned(m_pMidiBuffers, kMidiSharedMemorySize);
        m_pMidiBuffers = nullptr;
    }
    m_ReadyFlag.free();
    super::free();
}

void MUVVESK::stop(IOService* provider) { super::stop(provider); }

// Passes the provider's message on to this service's own clients and reports success whatever they
// make of it.
IOReturn MUVVESK::message(UInt32 type, IOService* provider, void* argument) {
    messageClients(type, argument);
    return kIOReturnSuccess;
}

// The new engine starts with one reference, which belongs to this method and is given up on
// success and failure alike. After success m_pAudioEngine rests on the reference held by the
// activation, so it is valid until the engine is deactivated.
bool MUVVESK::createAudioEngine() {
    MUVVESKAudioEngine* engine = new MUVVESKAudioEngine;
    if (!engine || !engine->init(this)) {
        if (engine) engine->release();
        return false;
    }
    if (activateAudioEngine(engine) != kIOReturnSuccess) {
        engine->release();
        return false;
    }
    m_pAudioEngine = engine;
    engine->release();  // the activation keeps it
    return true;
}

// Finishes what may still be open on the engine, a configuration change and then a pause, before
// deactivating it. Does nothing without an engine, so callers need not check.
void MUVVESK::dropAudioEngine() {
    if (!m_pAudioEngine) return;
    m_pAudioEngine->completeConfigurationChange();
    if (m_EnginePaused) {
        m_pAudioEngine->resumeAudioEngine();
        m_EnginePaused = 0;
    }
    deactivateAllAudioEngines();
    // Deactivation gives up the reference this pointer relied on, so it must not be used after
    // that.
    m_pAudioEngine = nullptr;
}

// ---------------------------------------------------------------------------
// Devices

IOReturn MUVVESK::StartDevAction(OSObject* target, void* nub, void* slotIndex, void*, void*) {
    // The parameters have the form of an IOCommandGate action, whose target is a plain OSObject,
    // so the type is checked before use.
    MUVVESK* self = OSDynamicCast(MUVVESK, target);
    if (!self) return kIOReturnError;
    return self->StartDev(static_cast<MUVVESKAudio*>(nub), static_cast<unsigned int*>(slotIndex))
               ? kIOReturnSuccess
               : kIOReturnError;
}

IOReturn MUVVESK::RemoveDevAction(OSObject* target, void* slotIndex, void*, void*, void*) {
    MUVVESK* self = OSDynamicCast(MUVVESK, target);
    if (!self) return kIOReturnError;
    // Here the slot index itself travels inside the pointer argument, whereas StartDevAction gets
    // the address of a variable to write the index to.
    return self->RemoveDev(static_cast<unsigned int>(reinterpret_cast<uintptr_t>(slotIndex)))
               ? kIOReturnSuccess
               : kIOReturnError;
}

// Takes the lowest slot without a nub: with 0 and 2 in use it gives 1. When all are taken, the
// index is set to kMaxDeviceSlots, one past the last valid slot.
bool MUVVESK::FindFreeDeviceIndex(unsigned int* index) {
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        if (!m_Devices[i].nub) {
            *index = i;
            return true;
        }
    }
    *index = kMaxDeviceSlots;
    return false;
}

bool MUVVESK::StartDev(MUVVESKAudio* nub, unsigned int* slotIndex) {
    // Look for a slot before stopping anything: a refused sixth device leaves
    // the running streams alone.
    unsigned int index;
    if (!FindFreeDeviceIndex(&index)) {
        // Leaves the nub with an index outside the table, which RemoveDev turns away, so a refused
        // device cannot remove another one's slot.
        AtomicStore(*slotIndex, kMaxDeviceSlots);
        return false;
    }
    // Running streams are stopped before the slot table changes under them.
    if (m_DeviceCount != 0) StopStreaming(true);

    retain();  // held for the device until its removal

    VESK_DEVICE_STRUCT& slot = m_Devices[index];
    std::memset(&slot, 0, sizeof slot);
    slot.nub = nub;
    slot.interface = this;
    slot.state = DEVICE_STATE_ACTIVE;
    // PopulateGlobalDeviceStruct compares this with the bus generation. A value of all ones makes
    // the first comparison differ, which leads to the first ownership claim.
    slot.generation = 0xFFFFFFFF;
    slot.guid = nub->unit()->getUniqueID();
    slot.busId = nub->busId();
    m_Removed[index] = 0;
    AtomicStore(*slotIndex, index);  // read by the nub's bus-reset messages

    // The first device becomes the master, lends its names to the audio device, gets an engine at
    // once and starts the restart timer.
    if (m_DeviceCount == 0) {
        m_DeviceCount = 1;
        AtomicStore(m_MasterSlotIndex, index);
        CopyText(m_ProductName, nub->deviceName(), sizeof m_ProductName);
        setDeviceName(nub->deviceName());
        setDeviceShortName(nub->shortName());
        setManufacturerName(nub->manufacturerName());
        createAudioEngine();
        raiseRestartRequest();
        m_pRestartTimer->setTimeoutUS(m_RestartTimerPeriodUs);
    } else {
        // A further device changes the set of streams, so the engine built for the old set is
        // dropped and the ready flag lowered until the restart.
        m_DeviceCount += 1;
        m_ReadyFlag = 0;
        raiseRestartRequest();
        dropAudioEngine();
    }
    // Counts arrivals: RemoveDev lowers m_DeviceCount but not this, so it also shows a device that
    // was replaced.
    m_DevicesAdded += 1;
    return true;
}

// Gives the device back, stops streaming and then wipes the slot, in that order, because the first
// steps need the addresses and the nub stored there. An index out of range or an empty slot is
// refused without side effects.
bool MUVVESK::RemoveDev(unsigned int slotIndex) {
    if (slotIndex >= kMaxDeviceSlots || !m_Devices[slotIndex].nub) return false;
    VESK_DEVICE_STRUCT& slot = m_Devices[slotIndex];

    m_Removed[slotIndex] = 1;
    // The swap takes effect just where the register still holds this host's value, so another
    // owner is not thrown out. Its result is not looked at: a unit already gone from the bus
    // cannot answer, and removal has to go on.
    slot.nub->AsyncCompareSwap(slot.ownerValue(), vesk::kOwnerNone, vesk::kRegisterAddressHigh,
                               sectionAddress(&slot, 0) + vesk::GLOBAL_OWNER);
    releaseNotificationSpace(&slot);
    StopStreaming(false);

    // Clearing the nub frees the slot for FindFreeDeviceIndex and makes NotificationTimerFired
    // skip entries still queued for it. The state is set afterwards because the wipe would erase
    // it.
    std::memset(&slot, 0, sizeof slot);
    slot.state = DEVICE_STATE_REMOVED;
    m_DeviceCount -= 1;
    m_ReadyFlag = 0;
    NotifyClientsOfEvent(BUS_NOTIFICATION_DEVICE_REMOVED);

    // The remaining devices need new streams and another engine, so a restart is requested as in
    // StartDev.
    if (m_DeviceCount > 0) {
        raiseRestartRequest();
        dropAudioEngine();
    } else {
        // With the last device gone there is nothing left to restart, so the timers are stopped
        // and the ready state is reported from here.
        m_pRestartTimer->cancelTimeout();
        m_pNotificationTimer->cancelTimeout();
        dropAudioEngine();
        m_ReadyFlag = 1;
        NotifyClientsOfEvent(BUS_NOTIFICATION_READY);
    }
    // Matches the retain() in StartDev. It comes last because it may drop the final reference,
    // after which no member may be touched.
    release();
    return true;
}

// While the restart countdown is not zero, no further request is raised. The clients are told of
// the reset in both cases.
void MUVVESK::BusResetOccured() {
    IOLog("MUVVESK: bus reset\n");
    if (AtomicLoad(m_RestartCountdown) == 0) {
        AtomicStore(gDTTHMUVVESK, 1);
        m_ReadyFlag = 0;
        raiseRestartRequest();
    }
    NotifyClientsOfEvent(BUS_NOTIFICATION_BUS_RESET);
}

// Calls made while a countdown runs are ignored, so a burst of them does not pile up requests.
void MUVVESK::RequestStreamingRestart() {
    if (AtomicLoad(m_RestartCountdown) != 0) return;
    raiseRestartRequest();
}

// ---------------------------------------------------------------------------
// Register access

UInt32 MUVVESK::sectionAddress(const VESK_DEVICE_STRUCT* slot, unsigned int section) const {
    // The table holds an offset and a size for each section, both counted in quadlets, so section
    // 1 has its offset at index 2 and its size at index 3. An offset of 10 gives the base address
    // plus 40 bytes. The table must have been read by PopulateGlobalDeviceStruct before this is
    // used.
    return vesk::kRegisterAddressLow + 4 * slot->sectionOffsets[2 * section];
}

bool MUVVESK::readRegister(VESK_DEVICE_STRUCT* slot, UInt32 address, UInt32 length, void* buffer) {
    return slot->nub->AsyncRead(length, buffer, vesk::kRegisterAddressHigh, address);
}

bool MUVVESK::writeRegister(VESK_DEVICE_STRUCT* slot, UInt32 address, UInt32 length, void* buffer) {
    return slot->nub->AsyncWrite(length, buffer, vesk::kRegisterAddressHigh, address);
}

// Builds a global section from this driver's own capabilities and clock source names, in the
// layout a device would deliver, so later readers need not know where the contents came from.
void MUVVESK::fillGlobalDefaults(VESK_DEVICE_STRUCT* slot) {
    std::memset(slot->global, 0, sizeof slot->global);
    // The shift binds tighter than the OR: the source bits move up and the rate bits stay at the
    // low end of the word.
    slot->globalWord(vesk::GLOBAL_CLOCK_CAPS) = m_SourceCaps << vesk::kClockCapsSourceShift | m_RateCaps;
    vesk::NameListWriter names(&slot->globalWord(vesk::GLOBAL_SYNC_NAMES), vesk::NAME_LIST_SIZE);
    // A name that does not fit ends the list. finish() still runs, so the list is closed off in
    // that case too.
    for (const char* name : m_ClockSourceNames)
        if (!names.add(name, strnlen(name, kClockSourceNameSize))) break;
    names.finish();
}

// Lays the defaults down first and reads the device's data over them, so a device with a short
// section keeps default values for the rest. A size of 10 quadlets, for example, replaces the
// first 40 bytes. The section offsets must already be in the slot.
bool MUVVESK::readGlobalSection(VESK_DEVICE_STRUCT* slot) {
    fillGlobalDefaults(slot);
    UInt32 size = slot->sectionOffsets[1];
    // Limits the read to GLOBAL_SECTION_SIZE whatever size the device claims. Comparing before
    // multiplying matters: a size of 0x40000001 times 4 would wrap round to 4.
    UInt32 length = size < vesk::GLOBAL_SECTION_QUADLETS ? 4 * size : vesk::GLOBAL_SECTION_SIZE;
    if (length == 0) return true;  // nothing to read: the defaults stand
    if (!readRegister(slot, sectionAddress(slot, 0), length, slot->global)) {
        IOLog("MUVVESK: could not read global parameters\n");
        slot->state = DEVICE_STATE_FAILED;
        return false;
    }
    return true;
}

// Refreshes a slot's bus identity, then its section offsets, then its global section, and claims
// ownership at the end because the owner register is found through those offsets. A failed read
// marks the slot as failed and returns false; a failed claim does not, it just leaves the state at
// "not owned".
bool MUVVESK::PopulateGlobalDeviceStruct(VESK_DEVICE_STRUCT* slot) {
    // Saved before it is overwritten below: a difference is what shows that the bus was reset or
    // that the slot is new.
    UInt32 kept = slot->generation;
    UInt32 generation = 0;
    UInt16 nodeID = 0, localID = 0;
    slot->nub->unit()->getNodeIDGeneration(generation, nodeID, localID);
    slot->generation = generation;
    m_LocalNodeID = localID;
    // The low six bits of a node ID are the node on its bus, the upper ten the bus. 0xFFC2 gives
    // node 2, and the two bits above the node number give 3.
    slot->nodeNumber = nodeID & 0x3F;
    slot->nodeNumberHigh = (nodeID >> 6) & 0x3;

    slot->state = IsDeviceInDisableTable(slot) ? DEVICE_STATE_DISABLED : DEVICE_STATE_ACTIVE;

    if (!readRegister(slot, vesk::kRegisterAddressLow + vesk::SECTION_OFFSETS,
                      vesk::SECTION_OFFSETS_SIZE, slot->sectionOffsets)) {
        IOLog("MUVVESK: could not read offset information\n");
        slot->state = DEVICE_STATE_FAILED;
        return false;
    }
    if (!readGlobalSection(slot)) return false;
    slot->globalRead = 1;

    // Claim after a reset or when new; a device this host does not own stays
    // "not owned" until a later claim succeeds.
    if (generation != kept) {
        slot->owned = GetOwnership(slot);
        if (!slot->owned) IOLog("MUVVESK: could not get ownership\n");
    }
    if (!slot->owned) slot->state = DEVICE_STATE_NOT_OWNED;
    return true;
}

bool MUVVESK::GetOwnership(VESK_DEVICE_STRUCT* slot) {
    releaseNotificationSpace(slot);

    FWAddress address;
    IOFWPseudoAddressSpace* space = slot->nub->unit()->createPseudoAddressSpace(
        &address, 4, &MUVVESK::NotificationReadCallback, &MUVVESK::NotificationWriteCallback,
        slot);
    if (!space) return false;
    slot->notifyAddressSpace = space;
    slot->notifyAddressHi = address.addressHi;
    slot->notifyAddressLo = address.addressLo;
    space->activate();
    slot->notifyNodeID = m_LocalNodeID;

    UInt32 owner = sectionAddress(slot, 0) + vesk::GLOBAL_OWNER;
    UInt32 oldOwner[vesk::GLOBAL_OWNER_SIZE / 4];
    if (!readRegister(slot, owner, vesk::GLOBAL_OWNER_SIZE, oldOwner))
        IOLog("MUVVESK: Could not read old owner info\n");

    bool swapped = false;
    if (!slot->nub->AsyncCompareSwap(vesk::kOwnerNone, slot->ownerValue(),
                                     vesk::kRegisterAddressHigh, owner, &swapped)) {
        IOLog("MUVVESK: Could not do ownership compareswap.\n");
        return false;
    }
    return swapped;
}

// Clears the local ownership state even if the swap fails. The result speaks for the transaction,
// not for whether the register still held this host's value.
bool MUVVESK::RelinquishOwnership(VESK_DEVICE_STRUCT* slot) {
    bool ok = slot->nub->AsyncCompareSwap(slot->ownerValue(), vesk::kOwnerNone,
                                          vesk::kRegisterAddressHigh,
                                          sectionAddress(slot, 0) + vesk::GLOBAL_OWNER);
    releaseNotificationSpace(slot);
    slot->owned = false;
    return ok;
}

// Deactivated before the release so that no more writes are accepted for it. The null pointer
// makes a second call harmless.
void MUVVESK::releaseNotificationSpace(VESK_DEVICE_STRUCT* slot) {
    if (!slot->notifyAddressSpace) return;
    slot->notifyAddressSpace->deactivate();
    slot->notifyAddressSpace->release();
    slot->notifyAddressSpace = nullptr;
}

// Reads the rest of a device: the global section again, the nickname, then transmitters and
// receivers. The first failed read marks the slot as failed and ends the method, so entries after
// that point keep their earlier contents.
bool MUVVESK::PopulateDeviceStruct(VESK_DEVICE_STRUCT* slot) {
    if (!readGlobalSection(slot)) return false;

    char* nickname = reinterpret_cast<char*>(&slot->globalWord(vesk::GLOBAL_NICKNAME));
    char tableName[kNicknameSize];
    // A nickname in the table wins over the one in the device. Without a table entry the device's
    // name is recorded, so the next call finds it there.
    if (FindNickname(slot->guid, tableName, sizeof tableName)) {
        std::memset(nickname, 0, kNicknameSize);
        CopyText(nickname, tableName, kNicknameSize);
    } else {
        char deviceName[kNicknameSize];
        std::memcpy(deviceName, nickname, kNicknameSize);
        // Text read from a device need not end in a zero, so one is forced into the last byte
        // before the buffer is treated as a string.
        deviceName[kNicknameSize - 1] = '\0';
        AddToNicknameTable(slot->guid, deviceName);
    }

    UInt32 count;
    if (!readRegister(slot, sectionAddress(slot, 1) + vesk::TX_COUNT, 4, &count)) {
        slot->state = DEVICE_STATE_FAILED;
        IOLog("MUVVESK: could not read num transmitters\n");
        return false;
    }
    // The count comes from the device. Clamping it keeps the loop below inside the slot's entries;
    // transmitters beyond the limit are left out.
    slot->txCount = count < kMaxTxEntries ? count : kMaxTxEntries;
    if (!readRegister(slot, sectionAddress(slot, 2) + vesk::RX_COUNT, 4, &count)) {
        slot->state = DEVICE_STATE_FAILED;
        IOLog("MUVVESK: could not read num receivers\n");
        return false;
    }
    slot->rxCount = count < kMaxRxEntries ? count : kMaxRxEntries;

    for (unsigned int i = 0; i < slot->txCount; ++i) {
        if (!PopulateTxStruct(slot, i)) {
            slot->state = DEVICE_STATE_FAILED;
            IOLog("MUVVESK: could not populate TxStruct\n");
            return false;
        }
    }
    for (unsigned int i = 0; i < slot->rxCount; ++i) {
        if (!PopulateRxStruct(slot, i)) {
            slot->state = DEVICE_STATE_FAILED;
            IOLog("MUVVESK: could not populate RxStruct\n");
            return false;
        }
    }
    return true;
}

namespace {

// The first `wanted` (at most 16) names of a device's list, each cut to 31
// characters: an empty name is a name, and so is the one the field ends in.
void readChannelNames(const UInt32* list, UInt32 wanted, char (*names)[kChannelNameSize]) {
    if (wanted > kMaxChannelNames) wanted = kMaxChannelNames;
    vesk::NameListWalker walker(list, vesk::NAME_LIST_SIZE);
    vesk::ListedName found;
    // The body is empty because next() does the copying. If the list ends early, the remaining
    // names keep the zeros readEntry put there.
    for (UInt32 i = 0; i < wanted && walker.next(names[i], kChannelNameSize, &found); ++i) {
    }
}

}  // namespace

// The transmitter and receiver sections: where an entry's size and names
// are, and the entry's fields in the order they are read.
template <class Entry>
struct MUVVESK::EntryRegisters {
    unsigned int section;
    UInt32 entrySizeOffset;
    UInt32 namesOffset;
    struct {
        UInt32 offset;
        // A pointer to a member, so that the one loop in readEntry can fill transmitter and
        // receiver entries although their structures differ.
        UInt32 Entry::*field;
    } fields[kEntryFields];
};

namespace {

constexpr MUVVESK::EntryRegisters<VESK_TX_ENTRY> kTransmitterEntries = {
    1, vesk::TX_ENTRY_SIZE, vesk::TX_CHANNEL_NAMES,
    {{vesk::TX_ISOCH_CHANNEL, &VESK_TX_ENTRY::isochChannel}, {vesk::TX_AUDIO_CHANNELS, &VESK_TX_ENTRY::audioChannels},
     {vesk::TX_MIDI_PORTS, &VESK_TX_ENTRY::midiPorts}, {vesk::TX_SPEED, &VESK_TX_ENTRY::speed}}};
// Receivers are in section 2 and have a sequence start where transmitters have a speed. The rows
// are read in this order.
constexpr MUVVESK::EntryRegisters<VESK_RX_ENTRY> kReceiverEntries = {
    2, vesk::RX_ENTRY_SIZE, vesk::RX_CHANNEL_NAMES,
    {{vesk::RX_ISOCH_CHANNEL, &VESK_RX_ENTRY::isochChannel}, {vesk::RX_MIDI_PORTS, &VESK_RX_ENTRY::midiPorts},
     {vesk::RX_SEQUENCE_START, &VESK_RX_ENTRY::sequenceStart},
     {vesk::RX_AUDIO_CHANNELS, &VESK_RX_ENTRY::audioChannels}}};

}  // namespace

// The index must be below kMaxTxEntries; PopulateDeviceStruct ensures that by clamping the count.
bool MUVVESK::PopulateTxStruct(VESK_DEVICE_STRUCT* slot, unsigned int index) {
    return readEntry(slot, kTransmitterEntries, index, slot->tx[index]);
}

bool MUVVESK::PopulateRxStruct(VESK_DEVICE_STRUCT* slot, unsigned int index) {
    return readEntry(slot, kReceiverEntries, index, slot->rx[index]);
}

// One entry: its size from the section, its fields, then its name list,
// split into as many names as it has audio channels.
template <class Entry>
bool MUVVESK::readEntry(VESK_DEVICE_STRUCT* slot, const EntryRegisters<Entry>& registers, unsigned int index,
                        Entry& entry) {
    const UInt32 section = sectionAddress(slot, registers.section);
    UInt32 entrySize;
    if (!readRegister(slot, section + registers.entrySizeOffset, 4, &entrySize)) return false;
    // The position follows from the entry size the device reports, not from the size of a
    // structure here, so a device may use entries longer than the fields known to this driver.
    const UInt32 at = section + vesk::entryOffset(index, entrySize);
    for (const auto& f : registers.fields)
        if (!readRegister(slot, at + f.offset, 4, &(entry.*f.field))) return false;

    // Cleared before the names are read, so names from an earlier and longer list do not survive.
    std::memset(entry.channelNames, 0, sizeof entry.channelNames);
    UInt32 list[vesk::NAME_LIST_SIZE / 4];
    if (!readRegister(slot, at + registers.namesOffset, sizeof list, list)) return false;
    if (entry.audioChannels) readChannelNames(list, entry.audioChannels, entry.channelNames);
    return true;
}

// ---------------------------------------------------------------------------
// Tables

bool MUVVESK::IsDeviceInDisableTable(VESK_DEVICE_STRUCT* slot) {
    // A zero GUID marks an unused row. Without that test a slot whose GUID is zero would match an
    // empty row and count as disabled.
    for (UInt64 guid : m_DisabledDevices)
        if (guid != 0 && guid == slot->guid) return true;
    return false;
}

// Copies the stored name cut to the caller's buffer, terminator included: "Monitors" with a length
// of 5 comes out as "Moni". A length of zero is refused first, because length - 1 would wrap to a
// huge value.
bool MUVVESK::FindNickname(unsigned long long guid, char* name, unsigned long length) {
    if (length == 0) return false;
    for (const auto& entry : m_NicknameTable.entries) {
        if (entry.guid != 0 && entry.guid == guid) {
            size_t n = strnlen(entry.nickname, kNicknameSize);
            if (n > length - 1) n = length - 1;
            std::memcpy(name, entry.nickname, n);
            name[n] = '\0';
            return true;
        }
    }
    return false;
}

// Searches the whole table for the GUID before taking a free row, so a device listed behind a free
// row is updated and not entered twice. If the table is full, the name is dropped silently.
void MUVVESK::AddToNicknameTable(unsigned long long guid, const char* name) {
    if (!name) return;
    ioctl::DEVICE_NICKNAME_ENTRY* target = nullptr;
    for (auto& entry : m_NicknameTable.entries) {
        if (entry.guid == guid) {
            target = &entry;
            break;
        }
    }
    if (!target) {
        for (auto& entry : m_NicknameTable.entries) {
            if (entry.guid == 0) {
                target = &entry;
                break;
            }
        }
    }
    if (!target) return;
    target->guid = guid;
    std::memset(target->nickname, 0, kNicknameSize);
    CopyText(target->nickname, name, kNicknameSize);
}

// ---------------------------------------------------------------------------
// Control clients and events

template <class F>
void MUVVESK::forEachClient(F f) {
    // Retain the clients under the lock, send without it: a client removed
    // meanwhile stays alive until its event has been sent.
    if (!m_pClientsLock) return;
    IOLockLock(m_pClientsLock);
    const UInt32 count = m_pClients ? m_pClients->getCount() : 0;
    OSArray* clients = count ? OSArray::withCapacity(count) : nullptr;
    // If the iterator cannot be created, the array stays empty and the event reaches no client.
    OSCollectionIterator* it = clients ? OSCollectionIterator::withCollection(m_pClients) : nullptr;
    if (it) {
        while (OSObject* object = it->getNextObject()) clients->setObject(object);
        it->release();
    }
    IOLockUnlock(m_pClientsLock);
    if (!clients) return;
    for (unsigned int i = 0; i < clients->getCount(); ++i) {
        if (MUVVESKClient* client = OSDynamicCast(MUVVESKClient, clients->getObject(i))) f(client);
    }
    // Gives up the references the array took, which may be the last ones of a client removed in
    // the meantime.
    clients->release();
}

void MUVVESK::NotifyClientsOfMidiData() {
    forEachClient([](MUVVESKClient* client) { client->SendMIDIDataReceivedNotification(); });
}

void MUVVESK::NotifyClientsOfEvent(BUS_NOTIFICATION event) {
    forEachClient([event](MUVVESKClient* client) { client->SendEventNotification(event); });
}

IOReturn MUVVESK::AddUserClientAction(OSObject* target, void* client, void*, void*, void*) {
    MUVVESK* self = OSDynamicCast(MUVVESK, target);
    if (!self) return kIOReturnError;
    return self->AddUserClient(static_cast<MUVVESKClient*>(client));
}

IOReturn MUVVESK::RemoveUserClientAction(OSObject* target, void* client, void*, void*, void*) {
    MUVVESK* self = OSDynamicCast(MUVVESK, target);
    if (!self) return kIOReturnError;
    return self->RemoveUserClient(static_cast<MUVVESKClient*>(client));
}

// The set keeps a reference to the client until RemoveUserClient. Adding one that is already a
// member returns an error, because OSSet reports a duplicate as not added.
IOReturn MUVVESK::AddUserClient(MUVVESKClient* client) {
    bool added = false;
    if (client && m_pClientsLock) {
        IOLockLock(m_pClientsLock);
        added = m_pClients && m_pClients->setObject(client);
        IOLockUnlock(m_pClientsLock);
    }
    if (!added) {
        IOLog("MUVVESK: AddUserClient failed!\n");
        return kIOReturnError;
    }
    return kIOReturnSuccess;
}

// Removing a null or unknown client counts as success, so a caller may repeat it during teardown.
IOReturn MUVVESK::RemoveUserClient(MUVVESKClient* client) {
    if (!client || !m_pClientsLock) return kIOReturnSuccess;
    IOLockLock(m_pClientsLock);
    if (m_pClients) m_pClients->removeObject(client);
    IOLockUnlock(m_pClientsLock);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Notifications

UInt32 MUVVESK::NotificationReadCallback(void*, UInt16, IOFWSpeed&, FWAddress, UInt32,
                                         IOMemoryDescriptor**, IOByteCount*, IOFWRequestRefCon) {
    // The range exists for the device to write to, so a read is answered with an error.
    return kFWResponseDataError;
}

bool MUVVESK::enqueueNotification(VESK_DEVICE_STRUCT* slot, UInt32 busOrderQuadlet) {
    // One producer at a time (handler threads of several buses); the lock is
    // held for a few stores only. A full ring drops the new entry and counts it.
    IOLockLock(m_pNotificationLock);
    const UInt32 head = AtomicLoad(m_NotificationHead);
    // One place stays unused, since a completely filled ring would look like an empty one. With a
    // size of 8, head at 7 and tail at 0, next becomes 0, equals the tail, and the ring counts as
    // full.
    const UInt32 next = (head + 1) % kNotificationRingSize;
    const bool stored = next != AtomicLoad(m_NotificationTail);
    if (stored) {
        m_Notifications[head] = {slot, busOrderQuadlet};
        // Moved after the entry is written: the consumer reads up to the head and would otherwise
        // pick up an unfilled place.
        AtomicStore(m_NotificationHead, next);
    } else {
        AtomicAdd(m_DroppedNotifications, 1u);
    }
    IOLockUnlock(m_pNotificationLock);
    return stored;
}

// Does the quick work at once, meaning counters, ready flag and restart request, and leaves
// register reads and client messages to the timer on the work loop. A write that is too short is
// still acknowledged but otherwise ignored.
UInt32 MUVVESK::NotificationWriteCallback(void* refcon, UInt16, IOFWSpeed&, FWAddress,
                                          UInt32 length, const void* data, IOFWRequestRefCon) {
    if (length < 4 || !data) return kFWResponseComplete;
    auto* slot = static_cast<VESK_DEVICE_STRUCT*>(refcon);
    UInt32 busOrder;
    // Copied bytewise because the data need not be aligned. The bus-order value is what goes into
    // the ring, and WriteNotificationReceived converts it again.
    std::memcpy(&busOrder, data, 4);
    UInt32 q = OSSwapBigToHostInt32(busOrder);

    if (q & vesk::NOTIFY_CLOCK_SELECT_ACCEPTED) AtomicAdd(gNATWFMUVVESK, -1);
    MUVVESK* self = slot ? slot->interface : nullptr;
    // A configuration change reported during a running restart raises no further one, but it is
    // still queued below, so the clients hear of it.
    if ((q & (vesk::NOTIFY_RX_CONFIG_CHANGED | vesk::NOTIFY_TX_CONFIG_CHANGED)) && self &&
        !AtomicLoad(self->m_RestartInProgress)) {
        self->m_ReadyFlag = 0;
        if (AtomicLoad(self->m_RestartCountdown) == 0)
            self->raiseRestartRequest();
    }
    // The remainder keeps the index inside m_Devices whatever value is loaded.
    if ((q & vesk::NOTIFY_LOCK_CHANGED) && self &&
        slot == &self->m_Devices[AtomicLoad(self->m_MasterSlotIndex) % kMaxDeviceSlots])
        AtomicAdd(gMLNRMUVVESK, 1);

    if (!gpMUVVESK) {
        IOLog("MUVVESK::%s - no interface device found!!\n", "NotificationWriteCallback");
        return kFWResponseComplete;
    }
    gpMUVVESK->enqueueNotification(slot, busOrder);
    // Armed after queuing, so the handler finds the entry. Several writes may share one timeout,
    // which is enough because the handler drains the ring.
    gpMUVVESK->m_pNotificationTimer->setTimeoutUS(0);
    return kFWResponseComplete;
}

void MUVVESK::NotificationTimerFired(OSObject* owner, IOTimerEventSource*) {
    MUVVESK* self = OSDynamicCast(MUVVESK, owner);
    if (!self) return;
    unsigned int delivered = 0;
    for (;;) {
        const UInt32 tail = AtomicLoad(self->m_NotificationTail);
        if (tail == AtomicLoad(self->m_NotificationHead)) break;
        if (delivered == kMaxDrainPerRun) {
            IOLog("MUVVESK::NotificationTimerFired found more than 100 pending write "
                  "notifications\n");
            // Come back for the rest rather than wait for the next device write.
            self->m_pNotificationTimer->setTimeoutMS(kDrainRetryMs);
            break;
        }
        // Copied out before the tail moves on, because the producer may then reuse that place.
        VESK_NOTIFICATION_ENTRY entry = self->m_Notifications[tail];
        AtomicStore(self->m_NotificationTail, (tail + 1) % kNotificationRingSize);
        ++delivered;
        unsigned int index = static_cast<unsigned int>(entry.slot - self->m_Devices);
        // An entry can outlast its device: RemoveDev wipes the slot, and the missing nub makes the
        // entry be discarded here.
        if (index < kMaxDeviceSlots && entry.slot->nub)
            self->WriteNotificationReceived(entry.slot, index, 4, &entry.quadlet);
    }
    // Reads and clears the counter in one step, so drops that happen during the logging are kept
    // for the next run.
    const UInt32 dropped = AtomicExchange(self->m_DroppedNotifications, 0);
    if (dropped) IOLog("MUVVESK: notification ring full, %u notifications dropped\n", dropped);
}

// Runs on the work loop for one queued entry and tells the clients about it, then deals with lock
// changes of the master, which need a register read.
void MUVVESK::WriteNotificationReceived(VESK_DEVICE_STRUCT* slot, unsigned int slotIndex,
                                        unsigned int length, const void* data) {
    UInt32 busOrder;
    std::memcpy(&busOrder, data, 4);
    UInt32 q = OSSwapBigToHostInt32(busOrder);
    slot->lastNotification = q;

    if (q & (vesk::NOTIFY_RX_CONFIG_CHANGED | vesk::NOTIFY_TX_CONFIG_CHANGED))
        NotifyClientsOfEvent(BUS_NOTIFICATION_CONFIG_CHANGED);
    // The bits are stored with the clients before the waiting event goes out, so a client that
    // reacts to the event finds them.
    forEachClient([slotIndex, q](MUVVESKClient* client) { client->AddNotificationBits(slotIndex, q); });
    NotifyClientsOfEvent(BUS_NOTIFICATION_NOTIFICATIONS_WAITING);

    // The notification says that the lock changed, not in which direction, so the status register
    // is read. A resync is requested when the master is locked; when it has lost its lock, nothing
    // is requested here.
    if (slotIndex == m_MasterSlotIndex && (q & vesk::NOTIFY_LOCK_CHANGED)) {
        UInt32 status;
        if (!readRegister(slot, sectionAddress(slot, 0) + vesk::GLOBAL_STATUS, 4, &status)) {
            IOLog("MUVVESK: Could not read Master clock status!\n");
        } else if (status & vesk::GLOBAL_STATUS_LOCKED) {
            RequestSendStreamResync();
        }
    }
}
