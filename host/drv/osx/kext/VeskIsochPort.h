// The isochronous streams of the interface service: the per-stream,
// per-group and per-packet records that the streaming side shares, and
// MUVVESKIsocPort, the device end of a stream, which tells the device the
// channel and speed to use.
#pragma once

#include "VeskControl.h"
#include "VeskIsoch.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/firewire/IOFWDCLPool.h>
#include <IOKit/firewire/IOFWDCLProgram.h>
#include <IOKit/firewire/IOFWIsochChannel.h>
#include <IOKit/firewire/IOFWIsochPort.h>
#include <IOKit/firewire/IOFireWireBus.h>

class MUVVESK;
class IOAudioStream;
struct _VESK_STREAM_STRUCT;

constexpr unsigned int kMaxStreamsPerDirection = 8;
constexpr unsigned int kMaxMidiPortsPerStream = 8;
constexpr UInt32 kStreamDirectionSend = 1;
constexpr UInt32 kStreamDirectionReceive = 2;
constexpr UInt32 kNoTime = 0xFFFFFFFF;
constexpr UInt32 kDbcUnknown = vesk::kCipDbcMask + 1;  // receive: no packet yet, or a restart
constexpr UInt16 kSytDeltaUnplaced = 0xFFFF;          // send: not yet behind the FIFO's writer

enum VESK_STREAM_STATE : UInt32 {
    kStreamAllocated = 0,
    kStreamStarted = 1,
    kStreamPriming = 2,  // send: being primed; reference: receiving, not locked
    kStreamLocked = 3,
    kStreamRunning = 4,
    kStreamAligned = 6,
};

// A stream's CIP header template: the header as it stands in a packet
// (wire/VeskIsoch.h), read and written through the wire header's accessors.
struct VESK_CIP_HEADER {
    UInt8 sid;  // EOH 0, SID
    UInt8 dbs;
    UInt8 fnQpcSph;
    UInt8 dbc;
    UInt8 fmt;  // EOH binary 10, FMT
    UInt8 fdf;
    UInt8 syt[2];

    const UInt8* bytes() const { return reinterpret_cast<const UInt8*>(this); }
    UInt8* bytes() { return reinterpret_cast<UInt8*>(this); }
};
static_assert(sizeof(VESK_CIP_HEADER) == vesk::kCipHeaderBytes, "CIP header");

struct VESK_PACKET_INFO {
    UInt32 size;
    UInt16 syt;  // send: host order; vesk::kNoSyt without data
    UInt32 presentationTime;
    void* buffer;
    UInt32 dataBlocks;
    UInt8 dbc;
    DCLTransferPacket* receiveDCL;
    IOFWDCL* sendDCL;
};

struct ISOCH_GROUP_INFO {
    UInt32 index;
    DCLTimeStamp* timestampDCL;
    DCLTransferPacket** packetDCLs;
    DCLLabel* label;
    DCLLabel* overrunLabel;
    DCLJump* jump;
    DCLJump* previousJump;
    VESK_PACKET_INFO* packets;
    UInt32 timestamp;  // send: cycle timer of the group's last packet
    IOFWDCL** sendDCLs;
    _VESK_STREAM_STRUCT* stream;
};

class MUVVESKIsocPort;

struct _VESK_STREAM_STRUCT {
    UInt32 state;
    UInt32 direction;
    UInt32 deviceEntry;
    UInt32 streamNumber;
    UInt32 blockQuadlets;
    UInt32 audioChannels;
    UInt32 midiPresent;
    UInt32 midiPorts;
    ytar::vesk::DEVICE_MIDI_BUFFER* midiRings[kMaxMidiPortsPerStream];
    MUVVESKIsocPort* port;
    IOFWLocalIsochPort* localPort;
    IOFWIsochChannel* channel;
    IOFWDCLPool* dclPool;
    IOFWDCL** packetDCLList;
    DCLNuDCLLeader leader;
    DCLTaskInfo taskInfo;
    DCLTaskInfoAux auxTaskInfo;
    IOMemoryMap* memoryMap;
    IOBufferMemoryDescriptor* bufferDescriptor;
    ISOCH_GROUP_INFO* groups;
    UInt32 nextGroup;
    UInt32 groupCount;
    UInt32 packetCount;
    UInt32 bufferSize;
    DCLCommand* program;
    UInt32 programSize;
    DCLTransferPacket** receivePacketDCLs;
    VESK_PACKET_INFO* packets;
    UInt8** dataBufferAddresses;
    UInt32 nextDataBuffer;
    UInt32 engineStartBuffer;
    UInt8* headerArea;
    UInt32 nextHeaderSlot;
    UInt8 highRateLayout;
    UInt8* bufferAddress;
    UInt32 receivePacketSize;
    UInt8* alignedBase;
    VESK_CIP_HEADER cip;
    UInt32 sytInterval;
    UInt32 expectedCallbackTime;
    UInt32 nextPresentationTime;
    UInt32 engineFrameOffset;
    UInt32 resyncTolerance;
    SInt32 minPhaseError;
    SInt32 maxPhaseError;
    volatile UInt8 resyncRequest;
    UInt16 sytDeltaReadIndex;  // kSytDeltaUnplaced
    UInt32 expectedDBC;        // kDbcUnknown
    UInt32 receivedSampleRate;
    UInt32 receivedBlockQuadlets;
    UInt32 receivedFormat;
    volatile UInt8 packetsValid;
    volatile UInt32 idleTicks;
    UInt32 samplesPerFrameMax;
    UInt32 maxPacketSize;
    UInt32 engineBufferSize;  // this and engineBuffer: loaded and stored atomically, the
                              // engine sets and clears them while callbacks run
    UInt32 engineWritePosition;  // loaded and stored atomically: the audio service reads it
    UInt32 coreAudioEngineStarted;
    void* engineBuffer;
    IOAudioStream* audioStream;
    MUVVESK* interface;
    UInt32 deviceSlot;
};

class MUVVESKIsocPort : public IOFWIsochPort {
    OSDeclareDefaultStructors(MUVVESKIsocPort)

public:
    IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) override;
    IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) override;
    IOReturn releasePort() override;
    IOReturn start() override;
    IOReturn stop() override;

    virtual void SetStream(_VESK_STREAM_STRUCT* stream);
    virtual void SetMaxSpeed(IOFWSpeed speed);

private:
    _VESK_STREAM_STRUCT* m_pStream = nullptr;
    IOFWSpeed m_MaxSpeed = kFWSpeed400MBit;
    IOFWSpeed m_AllocatedSpeed = kFWSpeed100MBit;
    UInt32 m_AllocatedChannel = 0xFFFFFFFF;
};
