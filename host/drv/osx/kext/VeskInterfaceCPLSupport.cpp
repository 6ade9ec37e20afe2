// The control operations of the interface service, one per control call.
// All run on the interface's work loop. Changing calls only record the
// request, clear ready, tell the clients and raise a restart request; the
// restart machine carries the change out.
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <libkern/c++/OSString.h>

#include <cstring>

using namespace ytar::vesk;

namespace {

void fillDeviceInfo(DEVICE_INFO& info, const VESK_DEVICE_STRUCT& slot, unsigned int index) {
    std::memset(&info, 0, sizeof info);
    info.guid64 = slot.guid;
    // global is indexed by quadlet while register offsets count bytes, hence the division: byte
    // offset 12 would be index 3.
    std::memcpy(info.nickname, &slot.global[vesk::GLOBAL_NICKNAME / 4], kNicknameSize);
    info.state = slot.state;
    info.idx = index;
}

}  // namespace

void MUVVESK::GetDeviceInfo(unsigned int* count, DEVICE_INFO* list) {
    *count = 0;
    // Fills the list without gaps: with devices in slots 0 and 2, entries 0 and 1 are written,
    // their idx fields are 0 and 2, and count ends as 2. Entries past count are not touched, so
    // callers clear the list first.
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        if (!m_Devices[i].nub) continue;
        fillDeviceInfo(list[*count], m_Devices[i], i);
        *count += 1;
    }
}

IOReturn MUVVESK::GetVendorVersionStr(ioctl::VENDOR_VERSION_STR* record) {
    if (!record) return kIOReturnBadArgument;
    std::memset(record, 0, sizeof *record);
    // A property that is missing, not a string or empty gives the fallback text.
    OSString* text = OSDynamicCast(OSString, getProperty("YTARVendorVersionString"));
    const char* source = text && text->getLength() ? text->getCStringNoCopy() : "None Specified";
    CopyText(record->text, source, sizeof record->text);
    return kIOReturnSuccess;
}

void MUVVESK::GetConfigInfo(ioctl::BUS_CONFIG* config) {
    std::memset(config, 0, sizeof *config);
    const VESK_DEVICE_STRUCT& master = m_Devices[m_MasterSlotIndex];
    config->master = master.nub ? master.guid : 0;
    // Current values are reported, not requested ones, so a change made through SetConfigInfo
    // shows only after a restart has applied it.
    config->clockSource = m_CurrentClockSource;
    config->rateIndex = m_CurrentRateIndex;
    config->rateCaps = m_RateCaps;
    config->sourceCaps = m_SourceCaps;
    std::memcpy(config->names, m_ClockSourceNames, sizeof config->names);
    config->deviceCount = m_DeviceCount;

    unsigned int listed = 0;
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        const VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (!slot.nub) continue;
        DEVICE_INFO& info = config->devices[listed++];
        fillDeviceInfo(info, slot, i);
        // The nickname was copied as raw bytes, so the last one is forced to 0 to end the text.
        info.nickname[kNicknameSize - 1] = '\0';
        // Totals over the streams of all devices, starting from the zeros of the memset: two
        // transmit streams of 8 and 2 channels add 10 to txChannels.
        for (unsigned int t = 0; t < slot.txCount; ++t) config->txChannels += slot.tx[t].audioChannels;
        for (unsigned int r = 0; r < slot.rxCount; ++r) config->rxChannels += slot.rx[r].audioChannels;
    }
    // A zeroed entry would read as slot 0, so the unused ones are marked explicitly.
    for (; listed < kMaxDevices; ++listed) {
        config->devices[listed].guid64 = kNoDeviceGuid;
        config->devices[listed].idx = kNoDeviceIndex;
    }
}

void MUVVESK::requestChange(bool sendDeviceEvent) {
    // Cleared before the events go out, so that a client which reacts by looking at the ready flag
    // does not find the old 1.
    m_ReadyFlag = 0;
    if (sendDeviceEvent) NotifyClientsOfEvent(BUS_NOTIFICATION_NOTIFICATIONS_WAITING);
    NotifyClientsOfEvent(BUS_NOTIFICATION_CONFIG_CHANGED);
    RequestStreamingRestart();
}

// A request from either path, the control records or the audio engine, is
// taken when the master offers it, and applied by the next restart.
// *changed: it differs from the request already made.
namespace {

// Bit n of caps stands for index n: caps 0x6 offers 1 and 2 but not 0 or 3. The test against 32
// comes first because shifting a 32-bit value by 32 or more is undefined.
bool offered(UInt32 caps, UInt32 index) { return index < 32 && (caps & (1u << index)); }

}  // namespace

IOReturn MUVVESK::requestRate(UInt32 index, bool* changed) {
    *changed = false;
    // Compared with the request, not the current rate, so repeating a request that still waits for
    // its restart succeeds with changed false. As this precedes the caps test, the index already
    // requested is accepted even if the master has stopped offering it.
    if (index == m_RequestedRateIndex) return kIOReturnSuccess;
    if (!offered(m_RateCaps, index)) return kIOReturnBadArgument;
    setRequestedRate(index);
    *changed = true;
    return kIOReturnSuccess;
}

IOReturn MUVVESK::requestClockSource(UInt32 source, bool* changed) {
    *changed = false;
    if (source == m_RequestedClockSource) return kIOReturnSuccess;
    if (!offered(m_SourceCaps, source)) return kIOReturnBadArgument;
    m_RequestedClockSource = source;
    *changed = true;
    return kIOReturnSuccess;
}

// The requested rate index and its rate in Hz, always in step.
void MUVVESK::setRequestedRate(UInt32 index) {
    m_RequestedRateIndex = index;
    m_RequestedRate = SampleIndexToSampleRate(index);
}

// What the master cannot run is left as it was.
void MUVVESK::SetConfigInfo(const ioctl::BUS_CONFIG* config) {
    bool sourceChanged = false, rateChanged = false;
    // Refusals are not reported. With an unsupported source and a new valid rate, the rate is
    // taken, the source stays, and one requestChange covers the whole call.
    requestClockSource(config->clockSource, &sourceChanged);
    requestRate(config->rateIndex, &rateChanged);
    const bool masterChanged = config->master != m_RequestedMasterGuid;
    m_RequestedMasterGuid = config->master;
    if (sourceChanged || rateChanged || masterChanged) requestChange(false);
}

void MUVVESK::GetOpMode(unsigned int* mode) { *mode = m_OpMode; }

IOReturn MUVVESK::SetOpMode(unsigned int mode) {
    if (mode == m_OpMode) return kIOReturnSuccess;
    if (mode > OP_MODE_MAX) return kIOReturnBadArgument;
    m_OpMode = mode;
    requestChange(false);
    return kIOReturnSuccess;
}

IOReturn MUVVESK::SetNewClockSource(unsigned int source) {
    bool changed = false;
    const IOReturn result = requestClockSource(source, &changed);
    // Passing true also sends the notifications-waiting event, which SetConfigInfo and SetOpMode
    // leave out.
    if (changed) requestChange(true);
    return result;
}

// A rate of the table that the master offers; the engine's change always
// asks for a restart.
IOReturn MUVVESK::SetNewSampleRate(unsigned int rate) {
    const UInt32 index = SampleRateToIndex(rate);
    // The index must convert back to the same rate in Hz; this refuses a rate outside the table,
    // whatever index SampleRateToIndex gave for it.
    if (SampleIndexToSampleRate(index) != rate) return kIOReturnBadArgument;
    bool changed = false;
    const IOReturn result = requestRate(index, &changed);
    if (result == kIOReturnSuccess) requestChange(true);
    return result;
}

void MUVVESK::GetNicknameTable(ioctl::DEVICE_NICKNAME_TABLE* table) {
    std::memcpy(table, &m_NicknameTable, sizeof *table);
}

void MUVVESK::nicknamesChanged() {
    NotifyClientsOfEvent(BUS_NOTIFICATION_NOTIFICATIONS_WAITING);
    NotifyClientsOfEvent(BUS_NOTIFICATION_CONFIG_CHANGED);
    // A nickname change neither clears the ready flag nor starts a restart that would announce
    // ready again, so the ready event is repeated here after the config event.
    if (m_ReadyFlag == 1) {
        NotifyClientsOfEvent(BUS_NOTIFICATION_READY);
        NotifyClientsOfEvent(BUS_NOTIFICATION_NOTIFICATIONS_WAITING);
    }
}

IOReturn MUVVESK::SetNicknameTable(const ioctl::DEVICE_NICKNAME_TABLE* table) {
    std::memcpy(&m_NicknameTable, table, sizeof m_NicknameTable);
    bool matched = false;
    for (unsigned int i = 0; i < kMaxDeviceSlots; ++i) {
        VESK_DEVICE_STRUCT& slot = m_Devices[i];
        if (!slot.nub) continue;
        // The first entry with the slot's GUID wins, and entries with GUID 0 count as empty. A
        // device without an entry keeps the nickname it has.
        for (const auto& entry : m_NicknameTable.entries) {
            if (entry.guid != 0 && entry.guid == slot.guid) {
                char* nickname = reinterpret_cast<char*>(&slot.globalWord(vesk::GLOBAL_NICKNAME));
                // Zeroing the whole field first leaves no tail of a longer old name behind the new
                // one.
                std::memset(nickname, 0, kNicknameSize);
                CopyText(nickname, entry.nickname, kNicknameSize);
                matched = true;
                break;
            }
        }
    }
    if (matched) nicknamesChanged();
    return kIOReturnSuccess;
}

void MUVVESK::SetNickName(const ioctl::DEVICE_NICKNAME* request, ioctl::DEVICE_NICKNAME* reply) {
    ioctl::DEVICE_NICKNAME incoming = *request;  // request and reply may share memory
    std::memset(reply, 0, sizeof *reply);
    if (incoming.slotIndex < kMaxDeviceSlots && m_Devices[incoming.slotIndex].nub) {
        VESK_DEVICE_STRUCT& slot = m_Devices[incoming.slotIndex];
        char name[kNicknameSize];
        CopyText(name, incoming.nickname, kNicknameSize);
        char* nickname = reinterpret_cast<char*>(&slot.globalWord(vesk::GLOBAL_NICKNAME));
        std::memset(nickname, 0, kNicknameSize);
        std::memcpy(nickname, name, kNicknameSize);
        AddToNicknameTable(slot.guid, name);
    }
    unsigned int count = 0;
    // Listed after the rename so that the reply carries the new name. An empty or out-of-range
    // slot renames nothing, yet the program still gets the list and the events go out.
    GetDeviceInfo(&count, reply->devices);
    reply->deviceCount = count;
    nicknamesChanged();
}

void MUVVESK::GetDisabledDevicesTable(ioctl::DISABLED_DEVICES_TABLE* table) {
    std::memcpy(table->guids, m_DisabledDevices, sizeof table->guids);
}

// Takes effect at the next restart: no restart and no event now.
void MUVVESK::SetDisabledDevicesTable(const ioctl::DISABLED_DEVICES_TABLE* table) {
    std::memcpy(m_DisabledDevices, table->guids, sizeof m_DisabledDevices);
}

IOReturn MUVVESK::SetDeviceState(const ioctl::DEVICE_SET_STATE* request) {
    if (request->slotIndex >= kMaxDeviceSlots) return kIOReturnBadArgument;
    if (!m_Devices[request->slotIndex].nub) return kIOReturnNoDevice;
    UInt64 guid = m_Devices[request->slotIndex].guid;
    bool listed = false;
    for (UInt64 g : m_DisabledDevices) listed = listed || (g != 0 && g == guid);

    bool restart = false;
    if (request->state == DEVICE_STATE_DISABLED) {
        if (!listed) {
            unsigned int entry = 0;
            for (unsigned int i = 0; i < kDisabledTableEntries; ++i) {
                // Takes the first free entry: in a table of A, 0, B a new device C goes between
                // them.
                if (m_DisabledDevices[i] == 0) {
                    entry = i;
                    break;
                }
            }
            m_DisabledDevices[entry] = guid;
            restart = true;
        }
    } else if (listed) {
        // A state other than disabled leads here. The GUID is zeroed wherever it stands and the
        // other entries do not move, which leaves gaps for the search above to fill.
        for (UInt64& g : m_DisabledDevices)
            if (g == guid) g = 0;
        restart = true;
    }
    // Only a change needs a restart; without one, ready and event 4 would
    // never come back.
    if (restart) requestChange(false);
    return kIOReturnSuccess;
}

void MUVVESK::GetAudioErrorCount(ioctl::BUS_ERROR* errors) {
    std::memset(errors, 0, sizeof *errors);
    // Each counter is read whole, but the four are read one after another, so they may not belong
    // to the same instant.
    for (unsigned int i = 0; i < 4; ++i) errors->errors[i] = AtomicLoad(m_ErrorCounters[i]);
}

void MUVVESK::ClearAudioErrorCount() {
    for (auto& counter : m_ErrorCounters) AtomicStore(counter, 0);
}

IOReturn MUVVESK::GetBusControllerIdForDevice(unsigned int slot, unsigned long long* busId) {
    if (slot >= kMaxDeviceSlots || !busId) return kIOReturnBadArgument;
    if (!m_Devices[slot].nub) return kIOReturnNoDevice;
    *busId = m_Devices[slot].busId;
    return kIOReturnSuccess;
}

void MUVVESK::GetCurrentClockParam(unsigned int index, ioctl::DEVICE_CLOCK* record) {
    // Comes before the slot test: the operation has no result, so a bad or empty slot reaches the
    // program as a record of zeros with a success code.
    std::memset(record, 0, sizeof *record);
    if (index >= kMaxDeviceSlots || !m_Devices[index].nub) return;
    VESK_DEVICE_STRUCT& slot = m_Devices[index];
    struct {
        UInt32 offset;
        const char* failure;
    } reads[] = {
        {vesk::GLOBAL_SAMPLERATE, "MUVVESK: Could not read samplerate!\n"},
        {vesk::GLOBAL_STATUS, "MUVVESK: Could not read status!\n"},
        {vesk::GLOBAL_EXTENDED_STATUS, "MUVVESK: Could not read extended status!\n"},
    };
    // Refreshes the stored copies of three registers from the device. A failed read is logged and
    // keeps the older value, so the record below can mix fresh and older values.
    for (const auto& r : reads) {
        UInt32 value;
        if (readRegister(&slot, sectionAddress(&slot, 0) + r.offset, 4, &value))
            slot.globalWord(r.offset) = value;
        else
            IOLog("%s", r.failure);
    }
    record->sampleRate = slot.globalWord(vesk::GLOBAL_SAMPLERATE);
    record->status = slot.globalWord(vesk::GLOBAL_STATUS);
    record->extendedStatus = slot.globalWord(vesk::GLOBAL_EXTENDED_STATUS);
    record->slotIndex = index;
    FillReceivingFlags(index, record->receiving);
}

void MUVVESK::GetMIDIInfo(ioctl::DEVICE_MIDI_INFO* info) {
    std::memset(info, 0, sizeof *info);
    unsigned int count = 0;
    GetDeviceInfo(&count, info->devices);
    info->deviceCount = count;
    // k counts list entries, not slots: with a single device in slot 2, k is 0, idx is 2 and the
    // sums go to element 0. What a device receives is output for the host, and what it transmits
    // is input.
    for (unsigned int k = 0; k < count; ++k) {
        const VESK_DEVICE_STRUCT& slot = m_Devices[info->devices[k].idx];
        for (unsigned int r = 0; r < slot.rxCount; ++r) info->outputPorts[k] += slot.rx[r].midiPorts;
        for (unsigned int t = 0; t < slot.txCount; ++t) info->inputPorts[k] += slot.tx[t].midiPorts;
    }
}

void MUVVESK::SetStreamingParams(const ioctl::BUS_STREAMING_PARAMS*) {}
