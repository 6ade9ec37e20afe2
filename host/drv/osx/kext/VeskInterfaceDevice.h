// MUVVESK: the single interface service. Presents up to five Vesk devices,
// wherever they sit, as one audio device: owns the device slots, claims each
// device, reads its registers into its slot, collects its notifications and
// drives everything else through restart requests.
#pragma once

#include "VeskAtomic.h"
#include "VeskControl.h"
#include "VeskIsochPort.h"
#include "VeskRegisters.h"

#include <IOKit/IOLocks.h>
#include <IOKit/IOTimerEventSource.h>
#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/firewire/IOFWAddressSpace.h>
#include <libkern/c++/OSSet.h>


class MUVVESK;
class MUVVESKAudio;
class MUVVESKAudioEngine;
class MUVVESKClient;

constexpr unsigned int kMaxDeviceSlots = ytar::vesk::kMaxDevices;
constexpr unsigned int kMaxTxEntries = vesk::kKeptTxEntries;
constexpr unsigned int kMaxRxEntries = vesk::kKeptRxEntries;
constexpr unsigned int kMaxChannelNames = vesk::kKeptEntryChannels;
constexpr unsigned int kChannelNameSize = 32;
constexpr unsigned int kNotificationRingSize = 1024;

struct VESK_TX_ENTRY {
    UInt32 isochChannel;
    UInt32 audioChannels;
    UInt32 midiPorts;
    UInt32 speed;
    char channelNames[kMaxChannelNames][kChannelNameSize];
};

struct VESK_RX_ENTRY {
    UInt32 audioChannels;
    UInt32 midiPorts;
    UInt32 isochChannel;
    UInt32 sequenceStart;
    char channelNames[kMaxChannelNames][kChannelNameSize];
};

struct VESK_DEVICE_STRUCT {
    UInt32 generation;
    MUVVESKAudio* nub;  // null: the slot is empty
    MUVVESK* interface;
    UInt32 state;
    UInt32 globalRead;
    UInt16 notifyNodeID;
    UInt16 notifyAddressHi;
    UInt32 notifyAddressLo;
    IOFWPseudoAddressSpace* notifyAddressSpace;
    UInt32 lastNotification;
    UInt8 nodeNumber;
    UInt32 nodeNumberHigh;
    UInt64 busId;
    UInt32 txCount;  // clamped to kMaxTxEntries
    VESK_TX_ENTRY tx[kMaxTxEntries];
    UInt32 rxCount;  // clamped to kMaxRxEntries
    VESK_RX_ENTRY rx[kMaxRxEntries];
    UInt32 sectionOffsets[10];
    UInt32 global[vesk::GLOBAL_SECTION_QUADLETS];  // host order
    UInt64 guid;
    // Whether this host holds the device's owner register. A device owned by
    // another host stays "not owned" until a later claim succeeds.
    bool owned;

    UInt64 ownerValue() const {
        return vesk::ownerValue(notifyNodeID, notifyAddressHi, notifyAddressLo);
    }
    UInt32 globalWord(UInt32 offset) const { return global[offset / 4]; }
    UInt32& globalWord(UInt32 offset) { return global[offset / 4]; }
};

// Isochronous ring sizes, from the sample rate and the operation mode.
struct VESK_ISOCH_BUFFER_PARAMS {
    UInt32 sendGroupsPerRing;
    UInt32 receiveGroupsPerRing;
    UInt32 sendPacketsPerGroup;
    UInt32 receivePacketsPerGroup;
    UInt32 inputSampleOffset;   // in packets
    UInt32 outputSampleOffset;  // in packets
};
VESK_ISOCH_BUFFER_PARAMS ComputeIsochBufferParams(UInt32 rate, UInt32 opMode);

struct VESK_NOTIFICATION_ENTRY {
    VESK_DEVICE_STRUCT* slot;
    UInt32 quadlet;  // bus order, as received
};

// A u32 in a page of its own, which control clients map read-only (the
// ready flag, shared memory type 1). Reads and writes go to that page, as
// atomics: several threads and other processes see it; before it is
// allocated the word reads 0 and writes are dropped.
class VeskSharedWord {
public:
    bool allocate();
    void free();
    volatile UInt32* address() const { return m_pWord; }
    VeskSharedWord& operator=(UInt32 value) {
        if (m_pWord) AtomicStore(*m_pWord, value);
        return *this;
    }
    operator UInt32() const { return m_pWord ? AtomicLoad(*m_pWord) : 0; }

private:
    volatile UInt32* m_pWord = nullptr;
};

// Driver-wide state shared with the isochronous and FireWire handler contexts.
extern AtomicPointer<MUVVESK> gpMUVVESK;
extern volatile UInt32 sMainInterfaceSelected;
extern volatile UInt32 gSAMUVVESK;    // streams allocated
extern volatile UInt32 gDTTHMUVVESK;  // bus reset pending: callbacks stand still
extern volatile SInt32 gCACMUVVESK;   // isochronous callbacks in progress
extern volatile SInt32 gNATWFMUVVESK; // clock writes awaiting acceptance
extern volatile SInt32 gMLNRMUVVESK;  // lock changes reported by the master

class MUVVESK : public IOAudioDevice {
    OSDeclareDefaultStructors(MUVVESK)

public:
    void free() override;
    void stop(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
    bool initHardware(IOService* provider) override;
    virtual bool createAudioEngine();

    // Devices, on the work loop.
    static IOReturn StartDevAction(OSObject* target, void* nub, void* slotIndex, void*, void*);
    static IOReturn RemoveDevAction(OSObject* target, void* slotIndex, void*, void*, void*);
    bool StartDev(MUVVESKAudio* nub, unsigned int* slotIndex);
    bool RemoveDev(unsigned int slotIndex);
    void BusResetOccured();
    bool FindFreeDeviceIndex(unsigned int* index);
    bool PopulateGlobalDeviceStruct(VESK_DEVICE_STRUCT* slot);
    bool PopulateDeviceStruct(VESK_DEVICE_STRUCT* slot);
    bool PopulateTxStruct(VESK_DEVICE_STRUCT* slot, unsigned int index);
    bool PopulateRxStruct(VESK_DEVICE_STRUCT* slot, unsigned int index);
    bool GetOwnership(VESK_DEVICE_STRUCT* slot);
    bool RelinquishOwnership(VESK_DEVICE_STRUCT* slot);
    bool IsDeviceInDisableTable(VESK_DEVICE_STRUCT* slot);
    bool FindNickname(unsigned long long guid, char* name, unsigned long length);
    void AddToNicknameTable(unsigned long long guid, const char* name);
    void RequestStreamingRestart();
    // One more restart request, from any context; the timer takes requests up.
    void raiseRestartRequest() { AtomicAdd(m_RestartRequest, 1u); }
    void NotifyClientsOfEvent(ytar::vesk::BUS_NOTIFICATION event);
    void NotifyClientsOfMidiData();

    // Control clients.
    static IOReturn AddUserClientAction(OSObject* target, void* client, void*, void*, void*);
    static IOReturn RemoveUserClientAction(OSObject* target, void* client, void*, void*, void*);
    IOReturn AddUserClient(MUVVESKClient* client);
    IOReturn RemoveUserClient(MUVVESKClient* client);

    // Notifications.
    static UInt32 NotificationReadCallback(void* refcon, UInt16 nodeID, IOFWSpeed& speed,
                                           FWAddress address, UInt32 length,
                                           IOMemoryDescriptor** buffer, IOByteCount* offset,
                                           IOFWRequestRefCon request);
    static UInt32 NotificationWriteCallback(void* refcon, UInt16 nodeID, IOFWSpeed& speed,
                                            FWAddress address, UInt32 length, const void* data,
                                            IOFWRequestRefCon request);
    static void NotificationTimerFired(OSObject* owner, IOTimerEventSource* timer);
    void WriteNotificationReceived(VESK_DEVICE_STRUCT* slot, unsigned int slotIndex,
                                   unsigned int length, const void* data);

    // Restart machine.
    static void TimerFired(OSObject* owner, IOTimerEventSource* timer);
    void RestartStreaming();

    void UpdateIsochBufferParams();

    // Streams.
    bool AllocateStreams();
    bool StartStreams();
    void StopStreaming(bool writeHardware);
    // The stream records let go of the engine's buffers, and no isochronous
    // callback still uses one, when this returns.
    void DetachEngineBuffers();
    bool ReportChannelAndSpeedToHardware(_VESK_STREAM_STRUCT* stream, int speed, int channel);
    bool ShouldReportRelease(UInt32 slot) const;
    // A record's packet format at a rate, from its direction and counts:
    // block and packet sizes, the layout, the CIP header but its source ID,
    // and a send stream's timing at rest.
    static void SetStreamFormat(_VESK_STREAM_STRUCT& stream, UInt32 rate);
    IOReturn PrepareSendDCLs(_VESK_STREAM_STRUCT* stream);
    IOReturn PrepareRecvDCLs(_VESK_STREAM_STRUCT* stream);
    void CleanupDCLs(_VESK_STREAM_STRUCT* stream);
    static void SendGroupCallback(void* refcon);
    static void RecvGroupCallback(DCLCommand* command);
    static void RecvOverrunCallback(DCLCommand* command);
    // Packet processing of the group callbacks.
    void FillFirewireBuffers(ISOCH_GROUP_INFO* group);
    void ReadFirewireBuffers(ISOCH_GROUP_INFO* group, unsigned long long uptime);
    void ResetTimingRecovery();
    bool readMIDIQuadlet(ytar::vesk::DEVICE_MIDI_BUFFER* ring, unsigned long long timestamp,
                         unsigned int quadlet, bool* received);
    unsigned int writeMIDIQuadlet(ytar::vesk::DEVICE_MIDI_BUFFER* ring, unsigned int now);
    // Set and cleared by the audio engine as it starts and stops.
    void SetEngineStartRequested(bool requested) {
        AtomicStore(m_CoreAudioEngineStartRequested, requested);
    }
    bool timingLocked() const { return AtomicLoad(m_TimingLocked) != 0; }
    bool engineStartRequested() const { return AtomicLoad(m_CoreAudioEngineStartRequested) != 0; }
    UInt32 sendStreamCount() const { return m_SendStreamCount; }
    UInt32 receiveStreamCount() const { return m_ReceiveStreamCount; }
    const _VESK_STREAM_STRUCT& sendStream(unsigned int i) const { return m_SendStreams[i]; }
    const _VESK_STREAM_STRUCT& receiveStream(unsigned int i) const { return m_ReceiveStreams[i]; }
    UInt32 timingReferenceStream() const { return m_TimingReferenceStream; }
    UInt32 errorCounter(unsigned int i) const { return i < 4 ? AtomicLoad(m_ErrorCounters[i]) : 0; }
    const VESK_ISOCH_BUFFER_PARAMS& currentParams() const { return m_CurrentParams; }
    UInt32 currentRate() const { return m_CurrentRate; }
    void RequestSendStreamResync();
    void ClearStreamTables();
    void AgeReceiveStreams();

    // Control operations, on the work loop.
    void GetDeviceInfo(unsigned int* count, ytar::vesk::DEVICE_INFO* list);
    IOReturn GetVendorVersionStr(ytar::vesk::ioctl::VENDOR_VERSION_STR* record);
    void GetConfigInfo(ytar::vesk::ioctl::BUS_CONFIG* config);
    void SetConfigInfo(const ytar::vesk::ioctl::BUS_CONFIG* config);
    void GetOpMode(unsigned int* mode);
    IOReturn SetOpMode(unsigned int mode);
    IOReturn SetNewClockSource(unsigned int source);
    // The audio engine's format change, a rate in Hz.
    IOReturn SetNewSampleRate(unsigned int rate);
    void GetNicknameTable(ytar::vesk::ioctl::DEVICE_NICKNAME_TABLE* table);
    IOReturn SetNicknameTable(const ytar::vesk::ioctl::DEVICE_NICKNAME_TABLE* table);
    void SetNickName(const ytar::vesk::ioctl::DEVICE_NICKNAME* request,
                     ytar::vesk::ioctl::DEVICE_NICKNAME* reply);
    void GetDisabledDevicesTable(ytar::vesk::ioctl::DISABLED_DEVICES_TABLE* table);
    void SetDisabledDevicesTable(const ytar::vesk::ioctl::DISABLED_DEVICES_TABLE* table);
    IOReturn SetDeviceState(const ytar::vesk::ioctl::DEVICE_SET_STATE* request);
    void GetAudioErrorCount(ytar::vesk::ioctl::BUS_ERROR* errors);
    void ClearAudioErrorCount();
    IOReturn GetBusControllerIdForDevice(unsigned int slot, unsigned long long* busId);
    void GetCurrentClockParam(unsigned int slot, ytar::vesk::ioctl::DEVICE_CLOCK* record);
    void GetMIDIInfo(ytar::vesk::ioctl::DEVICE_MIDI_INFO* info);
    void SetStreamingParams(const ytar::vesk::ioctl::BUS_STREAMING_PARAMS* params);
    // Receiving flags of the device's transmitter entries 0 and 1.
    void FillReceivingFlags(unsigned int slot, SInt32 flags[2]);

    // For the audio engine.
    const char* productName() const { return m_ProductName; }
    bool enginePaused() const { return m_EnginePaused != 0; }
    UInt32 rateCaps() const { return m_RateCaps; }
    UInt32 sourceCaps() const { return m_SourceCaps; }
    UInt32 currentClockSource() const { return m_CurrentClockSource; }
    const char* clockSourceName(unsigned int source) const { return m_ClockSourceNames[source]; }
    _VESK_STREAM_STRUCT& sendStream(unsigned int i) { return m_SendStreams[i]; }
    _VESK_STREAM_STRUCT& receiveStream(unsigned int i) { return m_ReceiveStreams[i]; }
    bool restartPending() const { return AtomicLoad(m_RestartCountdown) != 0; }
    // Every stream's engine position back to frame 0, as the engine starts.
    void RewindEngineStreams();
    // The engine's frame 0 is no longer placed on the device's clock.
    void ForgetReferenceTime() { AtomicStore(m_ReferenceTime, kNoTime); }

    // For the control clients.
    ytar::vesk::DEVICE_MIDI_BUFFER* midiBuffers() const { return m_pMidiBuffers; }
    volatile UInt32* readyFlagWord() const { return m_ReadyFlag.address(); }
    void AddMidiListener() { AtomicAdd(m_MidiListeners, 1u); }
    void RemoveMidiListener() { AtomicAdd(m_MidiListeners, UInt32(-1)); }

    // Where a transmitter or receiver entry's registers are.
    static constexpr unsigned int kEntryFields = vesk::kEntryFieldQuadlets;
    template <class Entry>
    struct EntryRegisters;

    // Read-only views for the control operations and tests.
    const VESK_DEVICE_STRUCT& slot(unsigned int i) const { return m_Devices[i]; }
    VESK_DEVICE_STRUCT& slot(unsigned int i) { return m_Devices[i]; }
    UInt32 deviceCount() const { return m_DeviceCount; }
    UInt32 readyFlag() const { return m_ReadyFlag; }
    // Whether any control client wants MIDI-data notifications.
    bool midiListenerRegistered() const { return AtomicLoad(m_MidiListeners) != 0; }
    UInt32 droppedNotifications() const { return AtomicLoad(m_DroppedNotifications); }

protected:
    // Device slots and tables.
    VESK_DEVICE_STRUCT m_Devices[kMaxDeviceSlots];
    UInt8 m_Removed[kMaxDeviceSlots];
    UInt8 m_ReportRelease;
    UInt32 m_DeviceCount;
    UInt32 m_SlotOrder[kMaxDeviceSlots];
    ytar::vesk::DEVICE_MIDI_BUFFER* m_pMidiBuffers;  // shared memory type 0
    VeskSharedWord m_ReadyFlag;                      // shared memory type 1
    UInt32 m_SourceCaps;
    UInt32 m_RateCaps;
    char m_ClockSourceNames[ytar::vesk::kNumClockSources][ytar::vesk::kClockSourceNameSize];
    ytar::vesk::ioctl::DEVICE_NICKNAME_TABLE m_NicknameTable;
    UInt64 m_DisabledDevices[ytar::vesk::kDisabledTableEntries];
    IOTimerEventSource* m_pNotificationTimer;

    // Clock: current and requested.
    volatile UInt32 m_MasterSlotIndex;
    UInt32 m_CurrentClockSource;
    UInt32 m_CurrentRateIndex;
    UInt32 m_CurrentRate;
    UInt32 m_OpMode;
    VESK_ISOCH_BUFFER_PARAMS m_CurrentParams;
    UInt64 m_CurrentMasterGuid;
    UInt64 m_MasterBusId;
    UInt32 m_RequestedClockSource;
    UInt32 m_RequestedRateIndex;
    UInt32 m_RequestedRate;
    VESK_ISOCH_BUFFER_PARAMS m_RequestedParams;
    UInt64 m_RequestedMasterGuid;

    UInt32 m_SendStreamCount;
    UInt32 m_ReceiveStreamCount;
    _VESK_STREAM_STRUCT m_SendStreams[kMaxStreamsPerDirection];
    _VESK_STREAM_STRUCT m_ReceiveStreams[kMaxStreamsPerDirection];
    UInt32 m_TimingReferenceStream;

    // Timing recovery: the reference stream's SYT deltas, read by the send
    // streams on the same isochronous thread. A delta is the offsets between
    // two data packets, sytInterval frames apart; the delta sum is that of
    // the last kSytWindow deltas, so it spans sytInterval x kSytWindow
    // frames of the device's clock.
    static constexpr unsigned int kSytFifoSize = 256;
    static constexpr unsigned int kSytWindow = 64;
    // A send stream replays the deltas this far behind the writer.
    static constexpr unsigned int kSytReplayLag = kSytFifoSize / 2;
    // Timing locks on the delta after these many: the whole FIFO, and so
    // whatever a send stream replays, then holds measured deltas.
    static constexpr unsigned int kLockDeltas = kSytFifoSize;
    UInt16 m_SytDeltas[kSytFifoSize];
    UInt16 m_SytWriteIndex;
    UInt16 m_SytTailIndex;
    UInt32 m_DeltaSum;
    UInt16 m_AverageDelta;  // m_DeltaSum / kSytWindow: one data packet's offsets
    UInt16 m_PreviousSyt;
    UInt16 m_LockCount;
    volatile UInt8 m_TimingLocked;
    volatile UInt32 m_ReferenceTime;  // offsets of the engine's frame 0; all ones: not aligned
    UInt32 m_LastTimestamp;   // cycle-timer form of the latest reference SYT
    // MIDI bytes came in on the isochronous thread; the clients are told on
    // the work loop, where the client set may be walked.
    volatile UInt32 m_MidiReceived;
    IOTimerEventSource* m_pMidiTimer;

    volatile UInt8 m_CoreAudioEngineStartRequested;
    UInt8 m_EnginePaused;
    // Clients registered for MIDI data; counted, so that one client going
    // does not silence the others.
    volatile UInt32 m_MidiListeners;
    IOTimerEventSource* m_pRestartTimer;
    UInt16 m_LocalNodeID;

    // The client set is guarded by its lock so that events sent from
    // outside the work loop (bus reset) never touch a client being removed.
    OSSet* m_pClients;
    IOLock* m_pClientsLock = nullptr;

    UInt32 m_DevicesAdded;
    MUVVESKAudioEngine* m_pAudioEngine;
    volatile UInt32 m_ErrorCounters[4];
    char m_ProductName[64];
    UInt32 m_RestartTimerPeriodUs;
    volatile UInt32 m_RestartRequest;
    UInt32 m_RestartAcknowledged;
    volatile SInt32 m_RestartCountdown;
    volatile UInt8 m_RestartInProgress;

    // Notification ring: producers are FireWire handler threads (one per bus),
    // the consumer is the notification timer.
    VESK_NOTIFICATION_ENTRY m_Notifications[kNotificationRingSize];
    volatile UInt32 m_NotificationHead = 0;
    volatile UInt32 m_NotificationTail = 0;
    IOLock* m_pNotificationLock = nullptr;  // one producer at a time
    volatile UInt32 m_DroppedNotifications = 0;

private:
    IOReturn requestRate(UInt32 index, bool* changed);
    IOReturn requestClockSource(UInt32 source, bool* changed);
    void setRequestedRate(UInt32 index);

    template <class Entry>
    bool readEntry(VESK_DEVICE_STRUCT* slot, const EntryRegisters<Entry>& registers, unsigned int index,
                   Entry& entry);

    void resetState();
    void requestChange(bool sendDeviceEvent);
    void nicknamesChanged();
    void SortSlotsByGuid();
    void adoptRequest();
    bool isActive(unsigned int slot) const;
    bool anyActiveDevice() const;
    bool chooseMaster();
    void dropDevicesOffMasterBus();
    bool applyMasterCapabilities(const VESK_DEVICE_STRUCT& master, bool* configurationChanged);
    bool writeClockWords(bool* waitForLock);
    void waitForClockAcceptance();
    void restartStreams();
    void readMasterSyncNames(const VESK_DEVICE_STRUCT& master);
    void waitForMasterLock(VESK_DEVICE_STRUCT& master);
    void dropAudioEngine();
    void fillGlobalDefaults(VESK_DEVICE_STRUCT* slot);
    bool readGlobalSection(VESK_DEVICE_STRUCT* slot);
    bool readRegister(VESK_DEVICE_STRUCT* slot, UInt32 offset, UInt32 length, void* buffer);
    bool writeRegister(VESK_DEVICE_STRUCT* slot, UInt32 offset, UInt32 length, void* buffer);
    UInt32 sectionAddress(const VESK_DEVICE_STRUCT* slot, unsigned int section) const;
    void releaseNotificationSpace(VESK_DEVICE_STRUCT* slot);
    bool enqueueNotification(VESK_DEVICE_STRUCT* slot, UInt32 busOrderQuadlet);
    template <class F> void forEachClient(F f);
    bool buildStream(UInt32 slotIndex, UInt32 entry, UInt32 direction, IOFWSpeed speed,
                     UInt32* ringsUsed, bool* referenceFound);
    void initStream(_VESK_STREAM_STRUCT& stream, UInt32 slotIndex, UInt32 entry, UInt32 direction,
                    UInt32 number);
    bool streamFitsBus(const _VESK_STREAM_STRUCT& stream, IOFWSpeed speed);
    void assignMidiRings(_VESK_STREAM_STRUCT& stream, UInt32* ringsUsed);
    bool createStreamPorts(_VESK_STREAM_STRUCT& stream, IOFWSpeed speed);
    bool allocateStreamChannel(_VESK_STREAM_STRUCT& stream, IOFWSpeed speed);
    void finishStream(_VESK_STREAM_STRUCT& stream, bool* referenceFound);
    void teardownStream(_VESK_STREAM_STRUCT* stream);
    void withdrawDeviceStreams(UInt32 slotIndex, UInt32 firstSend, UInt32 firstReceive,
                               bool* referenceFound);
    void waitForCallbacks();
    template <class Work>
    static void serveGroup(ISOCH_GROUP_INFO* called, Work work);
    void fillEmptyGroup(ISOCH_GROUP_INFO* group);
    // What the packets of one receive group share.
    struct ReceiveGroupState {
        UInt32 perGroup;
        UInt32 lastCycle;  // of the group's last packet, in the 8-second window
        uint64_t groupNs;  // when the group's callback ran
        bool reference;    // the timing reference stream
        bool startRequested;
        bool processing;  // payload is moved
        bool midiSeen;
    };
    // A packet that passed the header checks.
    struct ReceivedPacket {
        const UInt8* blocks;
        UInt32 dataBlocks;
        UInt8 dbc;
        UInt16 syt;
    };
    void readPacket(_VESK_STREAM_STRUCT* s, const VESK_PACKET_INFO& packet, UInt32 p, ReceiveGroupState* g);
    bool checkReceivedHeader(_VESK_STREAM_STRUCT* s, const VESK_PACKET_INFO& packet, ReceivedPacket* rx);
    void deliverPayload(_VESK_STREAM_STRUCT* s, const ReceivedPacket& rx, uint64_t packetNs,
                        ReceiveGroupState* g);
    void sytStep(_VESK_STREAM_STRUCT* s, UInt16 syt, UInt8 dbc, UInt32 cycle);
    bool alignReceiveStream(_VESK_STREAM_STRUCT* s, bool reference, UInt16 syt, UInt32 cycle,
                            uint64_t packetNs);
    void movePayload(_VESK_STREAM_STRUCT* s, const UInt8* blocks, UInt32 dataBlocks, UInt8 dbc,
                     uint64_t packetNs, bool audio, bool* midiSeen);
    bool buildSendPacket(_VESK_STREAM_STRUCT* s, VESK_PACKET_INFO& packet, UInt32 p, UInt32 tx,
                         UInt8* dbc, UInt16* lastSyt);
    bool presentPacket(_VESK_STREAM_STRUCT* s, VESK_PACKET_INFO& packet, UInt32 p, UInt32 tx, UInt16* syt);
    void pointPacket(_VESK_STREAM_STRUCT* s, VESK_PACKET_INFO& packet, bool data, UInt16 syt, UInt8* dbc);
    UInt32 phaseCheck(_VESK_STREAM_STRUCT* s, UInt32 presentation);
    long long receivedFrames(const _VESK_STREAM_STRUCT* s, int offsets) const;
    void alignSendStream(_VESK_STREAM_STRUCT* s, UInt32 presentation);
    void multiplexMidi(_VESK_STREAM_STRUCT* s, ISOCH_GROUP_INFO* group);
    static void MidiTimerFired(OSObject* owner, IOTimerEventSource* timer);
    void writeEnable(UInt32 value, bool onlyReadable);
    IOFireWireBus* busOf(const _VESK_STREAM_STRUCT* stream) const;
};
