// A receive stream record with one group of packets written by hand, for
// feeding MUVVESK::ReadFirewireBuffers without a bus. The packet count must
// be the driver's current receive packets per group.
#pragma once

#include "VeskInterfaceDevice.h"
#include "VeskIsochPort.h"

#include <libkern/OSByteOrder.h>

#include <cstring>
#include <vector>

constexpr UInt32 kSyntheticGroupPackets = 14;  // packets per group in the default mode 3

struct SyntheticStream {
    _VESK_STREAM_STRUCT stream{};
    ISOCH_GROUP_INFO group{};
    DCLTimeStamp stamp{};
    std::vector<VESK_PACKET_INFO> packets;
    std::vector<std::vector<UInt8>> buffers;
    ytar::vesk::DEVICE_MIDI_BUFFER rings[8]{};
    std::vector<SInt32> engine;

    SyntheticStream(UInt32 channels, bool midi, bool highRate, UInt32 number = 3,
                    UInt32 packetCount = kSyntheticGroupPackets)
        : packets(packetCount) {
        stream.direction = kStreamDirectionReceive;
        stream.streamNumber = number;
        stream.audioChannels = channels;
        stream.midiPresent = midi;
        stream.blockQuadlets = channels + midi;
        stream.highRateLayout = highRate;
        stream.samplesPerFrameMax = highRate ? 32 : 8;
        stream.maxPacketSize = stream.samplesPerFrameMax * stream.blockQuadlets * 4 + 36;
        stream.cip.dbs = UInt8(highRate ? 2 * channels + midi : channels + midi);
        stream.cip.fmt = 0x90;
        stream.cip.fdf = highRate ? 4 : 2;
        stream.expectedDBC = 256;
        stream.state = kStreamStarted;
        stream.sytInterval = highRate ? 32 : 8;
        for (unsigned p = 0; p < 8; ++p) stream.midiRings[p] = &rings[p];
        sizeBuffers();
        group.stream = &stream;
        group.packets = packets.data();
        group.timestampDCL = &stamp;
        stamp.timeStamp = 5u << 25 | 100u << 12;  // last packet in second 5, cycle 100
    }
    // The group and the stream point into this object.
    SyntheticStream(const SyntheticStream&) = delete;
    SyntheticStream& operator=(const SyntheticStream&) = delete;

    UInt32 packetCount() const { return UInt32(packets.size()); }

    // The driver's own packet format at rate, from the channels and MIDI
    // given; the buffers are sized as the driver sizes its receive slots.
    void setFormat(UInt32 rate) {
        MUVVESK::SetStreamFormat(stream, rate);
        sizeBuffers();
    }

    void attachEngine(UInt32 samples) {
        engine.assign(samples, 0);
        stream.engineBuffer = engine.data();
        stream.engineBufferSize = samples * 4;
        stream.coreAudioEngineStarted = 1;
    }

    void sizeBuffers() {
        buffers.assign(packets.size(), std::vector<UInt8>(stream.maxPacketSize));
        for (size_t i = 0; i < packets.size(); ++i) {
            packets[i].size = stream.maxPacketSize;
            packets[i].buffer = buffers[i].data();
        }
    }

    // Writes packet i: CIP fields and `blocks` data blocks from quadlets.
    void packet(UInt32 i, UInt8 dbc, UInt16 syt, UInt32 blocks, const std::vector<UInt32>& quadlets = {},
                UInt8 fmt = 0x90, UInt8 fdf = 0xFF, int dbs = -1, int length = -1) {
        UInt8* b = buffers[i].data();
        UInt32 q = UInt32(dbs < 0 ? stream.cip.dbs : dbs);
        UInt32 len = length < 0 ? 8 + blocks * q * 4 : UInt32(length);
        UInt32 header = len << 16;
        std::memcpy(b, &header, 4);
        UInt8 cip[8] = {0x01, UInt8(q), 0, dbc, fmt, fdf == 0xFF ? stream.cip.fdf : fdf,
                        UInt8(syt >> 8), UInt8(syt)};
        if (fdf == 0xFF && blocks == 0) cip[5] = 0xFF;
        std::memcpy(b + 4, cip, 8);
        for (size_t k = 0; k < quadlets.size() && 12 + 4 * k + 4 <= buffers[i].size(); ++k) {
            UInt32 big = OSSwapHostToBigInt32(quadlets[k]);
            std::memcpy(b + 12 + 4 * k, &big, 4);
        }
    }
    // All packets empty and in step, from DBC dbc.
    void emptyGroup(UInt8 dbc) {
        for (UInt32 i = 0; i < packetCount(); ++i) packet(i, dbc, 0xFFFF, 0);
    }
};
