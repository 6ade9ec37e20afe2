// Packet processing of the group callbacks: receive groups in (checks, DBC,
// timing recovery, samples and MIDI to the engine and the rings), transmit
// groups out (presentation times on the device's clock, data and empty
// packets, MIDI). Runs on the isochronous thread (and on the work loop while
// streams start); takes no lock, allocates nothing, sleeps never.
#include "Vesk1394AudioBlitterKernels.h"
#include "Vesk1394AudioEngine.h"
#include "VeskInterfaceDevice.h"
#include "VeskIsoch.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <kern/clock.h>
#include <libkern/OSByteOrder.h>

#include <cstring>

using namespace ytar::vesk;

namespace {

using vesk::kOffsetsPerCycle;
constexpr UInt32 kMidiRingMask = DEVICE_MIDI_BUFFER::kEntries - 1;
constexpr uint64_t kMidiLookaheadNs = 4000000;
constexpr UInt32 kMidiPacing = 4;
constexpr UInt32 kDataBlockLimit = 2 * kOffsetsPerCycle;    // two cycles ahead: still data
constexpr UInt32 kLateLogLimit = 4 * kOffsetsPerCycle - 1;  // four cycles ahead: logged

// Offsets within the 8-second window of the stamps.
UInt32 mod8s(uint64_t offsets) { return static_cast<UInt32>(offsets % vesk::kOffsetsPerStampWindow); }

UInt32 expectedDbs(const _VESK_STREAM_STRUCT* s) { return vesk::cipDbs(s->cip.bytes()); }

// Whether a ring of the stream holds bytes not yet sent.
bool midiPending(const _VESK_STREAM_STRUCT* s) {
    for (const DEVICE_MIDI_BUFFER* ring : s->midiRings) {
        if (ring && (AtomicLoad(ring->readIndex) & kMidiRingMask) != (AtomicLoad(ring->writeIndex) & kMidiRingMask))
            return true;
    }
    return false;
}

constexpr UInt32 kMaxBlockQuadlets = 0xFF;  // the DBS field's range

// The samples of data blocks into the engine's ring from position on, each
// in the top three bytes; in the high-rate layout a block's first frame goes
// first, then its second. Whole blocks go straight in while they fit before
// the ring's end, so the wrap is checked once a run; a block that straddles
// the end (every block, in a ring smaller than one) is converted aside and
// placed a sample at a time. Sample bytes are all this touches. A block's
// audio quadlets, 1 to kMaxBlockQuadlets, are within the block. Returns the
// position after the last block.
UInt32 storeSamples(VeskReceiveBlocks r, bool highRate, SInt32* engine, UInt32 bufferSamples, UInt32 position) {
    const VeskSampleKernels& kernels = VeskSampleKernelsInUse();
    const auto convert = highRate ? kernels.receiveHighRateLayout : kernels.receiveNormalLayout;
    const UInt32 audioQuadlets = vesk::dataBlockQuadlets(r.channels, false, highRate);
    for (UInt32 left = r.count; left > 0; left -= r.count, r.blocks += size_t(r.count) * r.blockBytes) {
        const UInt32 room = position < bufferSamples ? (bufferSamples - position) / audioQuadlets : 0;
        if (room > 0) {
            r.count = room < left ? room : left;
            r.samples = engine + position;
            convert(r);
            position += r.count * audioQuadlets;
            if (position == bufferSamples) position = 0;
        } else {
            SInt32 aside[kMaxBlockQuadlets];
            r.count = 1;
            r.samples = aside;
            convert(r);
            for (UInt32 i = 0; i < audioQuadlets; ++i) engine[(position + i) % bufferSamples] = aside[i];
            position = (position + audioQuadlets) % bufferSamples;
        }
    }
    return position;
}

}  // namespace

// The window starts as kSytWindow zero deltas between the tail and the
// writer, so the delta sum counts only measured deltas while it fills; the
// average starts at the nominal offsets of one data packet, the first
// delta's stand-in.
void MUVVESK::ResetTimingRecovery() {
    std::memset(m_SytDeltas, 0, sizeof m_SytDeltas);
    m_SytWriteIndex = kSytWindow;
    m_SytTailIndex = 0;
    m_DeltaSum = 0;
    m_AverageDelta = static_cast<UInt16>(GetSYTIntervalBySampleRate(m_CurrentRate) *
                                         SampleRateToSYTDifference(m_CurrentRate));
    m_PreviousSyt = vesk::kNoSyt;
    m_LockCount = 0;
    AtomicStore(m_TimingLocked, 0);
    AtomicStore(m_ReferenceTime, kNoTime);
    m_LastTimestamp = kNoTime;
}

// ---------------------------------------------------------------------------
// Receive

void MUVVESK::ReadFirewireBuffers(ISOCH_GROUP_INFO* group, unsigned long long uptime) {
    _VESK_STREAM_STRUCT* s = group->stream;
    ReceiveGroupState g = {};
    g.reference = s->streamNumber == m_TimingReferenceStream;
    g.perGroup = m_CurrentParams.receivePacketsPerGroup;

    if (s->state == kStreamStarted) {
        s->state = g.reference ? kStreamPriming : kStreamRunning;
        if (s->coreAudioEngineStarted)
            IOLog("MUVVESK: *** Input Stream %d coreAudioEngineStarted is not false\n",
                  (int)s->streamNumber);
    }
    absolutetime_to_nanoseconds(uptime, &g.groupNs);
    g.startRequested = AtomicLoad(m_CoreAudioEngineStartRequested);
    if (s->coreAudioEngineStarted) s->coreAudioEngineStarted = g.startRequested;
    g.processing = s->coreAudioEngineStarted || midiListenerRegistered();
    AtomicStore(s->idleTicks, 0);
    g.lastCycle = vesk::stampCycle(group->timestampDCL ? group->timestampDCL->timeStamp : 0);

    for (UInt32 p = 0; p < g.perGroup; ++p) readPacket(s, group->packets[p], p, &g);
    if (g.midiSeen) {
        // Clients are told on the work loop, never walked from here.
        AtomicStore(m_MidiReceived, 1);
        if (m_pMidiTimer) m_pMidiTimer->setTimeoutUS(0);
    }
}

// Packet p of a group: every packet has its own cycle and time, accepted
// or not.
inline void MUVVESK::readPacket(_VESK_STREAM_STRUCT* s, const VESK_PACKET_INFO& packet, UInt32 p,
                                ReceiveGroupState* g) {
    ReceivedPacket rx;
    if (!checkReceivedHeader(s, packet, &rx)) return;
    const UInt32 cycle = (g->lastCycle + vesk::kCyclesPerStampWindow - (g->perGroup - 1) + p) %
                         vesk::kCyclesPerStampWindow;
    const uint64_t packetNs = g->groupNs - (g->perGroup - 1 - p) * vesk::kNsPerCycle;

    if (g->reference) sytStep(s, rx.syt, rx.dbc, cycle);
    if (!s->coreAudioEngineStarted && g->startRequested)
        g->processing = alignReceiveStream(s, g->reference, rx.syt, cycle, packetNs) || g->processing;

    const UInt32 dbc = s->expectedDBC;  // running: the SYT step reads it too
    if (dbc < kDbcUnknown && rx.dbc != dbc) {
        UInt32 errors = AtomicAdd(m_ErrorCounters[2], 1u);
        RequestSendStreamResync();
        IOLog("MUVVESK: ReadFWBuffers(%d) dbc %u, received: %04lx, expected: %04x\n",
              (int)s->streamNumber, errors, (unsigned long)rx.dbc, dbc);
    }
    if (g->processing) deliverPayload(s, rx, packetNs, g);
    s->expectedDBC = (rx.dbc + rx.dataBlocks) & vesk::kCipDbcMask;
    if (s->expectedDBC & 1)
        IOLog("MUVVESK: *** Odd DBC: received %04x, samples %04x, expected %04x, pno = %u\n",
              rx.dbc, rx.dataBlocks, s->expectedDBC, p);
}

// The isochronous and CIP headers against the stream's template; the SID is
// not checked. The received rate, DBS and format are kept either way.
inline bool MUVVESK::checkReceivedHeader(_VESK_STREAM_STRUCT* s, const VESK_PACKET_INFO& packet,
                                         ReceivedPacket* rx) {
    const auto* bytes = static_cast<const UInt8*>(packet.buffer);
    UInt32 isochHeader;  // host order
    std::memcpy(&isochHeader, bytes, vesk::kIsochHeaderBytes);
    UInt32 length = vesk::isochLength(isochHeader);
    const UInt8* cip = bytes + vesk::kIsochHeaderBytes;
    const UInt8 rxDbs = vesk::cipDbs(cip), rxFmt = vesk::cipFmt(cip), rxFdf = vesk::cipFdf(cip);
    const UInt32 dbs = expectedDbs(s);
    s->receivedSampleRate = FDFToSampleRate(rxFdf & vesk::kFdfSfcMask);
    s->receivedBlockQuadlets = rxDbs;
    s->receivedFormat = rxFmt;
    if (rxDbs != dbs) IOLog("MUVVESK: Rx Mismatch: sequences: %d, expected: %d\n", (int)rxDbs, (int)dbs);
    // A DBS of 0 never matches: a stream is built only with channels.
    const UInt8* expected = s->cip.bytes();
    bool accepted = rxFmt == vesk::cipFmt(expected) &&
                    (rxFdf == vesk::cipFdf(expected) || rxFdf == vesk::kFdfNoData) && rxDbs == dbs && dbs != 0 &&
                    length >= vesk::kCipHeaderBytes && length <= s->maxPacketSize;
    if (!accepted) {
        IOLog("MUVVESK: ReadFWBuffers (%d): receive mismatch\n", (int)s->streamNumber);
        AtomicStore(s->packetsValid, 0);
        return false;
    }
    AtomicStore(s->packetsValid, 1);
    if (length > packet.size - vesk::kIsochHeaderBytes) length = packet.size - vesk::kIsochHeaderBytes;
    rx->blocks = cip + vesk::kCipHeaderBytes;
    rx->dataBlocks = (length - vesk::kCipHeaderBytes) / (dbs * 4);
    rx->dbc = vesk::cipDbc(cip);
    rx->syt = vesk::cipSyt(cip);
    return true;
}

// The payload into the engine and the rings; a wrap of the reference
// stream's write position is one loop of the engine.
inline void MUVVESK::deliverPayload(_VESK_STREAM_STRUCT* s, const ReceivedPacket& rx, uint64_t packetNs,
                             ReceiveGroupState* g) {
    const UInt32 before = AtomicLoad(s->engineWritePosition);
    movePayload(s, rx.blocks, rx.dataBlocks, rx.dbc, packetNs, s->coreAudioEngineStarted, &g->midiSeen);
    if (!s->coreAudioEngineStarted || !AtomicLoad(s->engineBuffer) || AtomicLoad(s->engineWritePosition) >= before)
        return;
    if (!m_pAudioEngine) {
        IOLog("MUVVESK: *** m_pAudioEngine is NULL\n");
    } else if (g->reference) {
        AbsoluteTime wrap = packetNs;
        m_pAudioEngine->takeTimeStamp(true, &wrap);
    }
}

// One delta of the reference stream into the FIFO: the offsets since the
// previous SYT (the average when there is none), entered at the writer while
// the delta kSytWindow places behind it leaves the sum. A DBC gap suspends
// one delta, so that the gap never enters as a delta of many packets.
void MUVVESK::sytStep(_VESK_STREAM_STRUCT* s, UInt16 syt, UInt8 dbc, UInt32 cycle) {
    if (s->expectedDBC < kDbcUnknown && dbc != s->expectedDBC) {
        IOLog("MUVVESK: timestamp FIFO (%d): using %d for packet with DBC error\n",
              (int)s->streamNumber, (int)m_AverageDelta);
        m_PreviousSyt = vesk::kNoSyt;
        return;
    }
    if (syt == vesk::kNoSyt) return;
    const UInt16 delta = m_PreviousSyt != vesk::kNoSyt
                             ? static_cast<UInt16>(SYTDiffInOffsets(syt, m_PreviousSyt))
                             : m_AverageDelta;
    m_PreviousSyt = syt;
    m_SytDeltas[m_SytWriteIndex] = delta;
    m_SytWriteIndex = (m_SytWriteIndex + 1) % kSytFifoSize;
    const UInt16 leaving = m_SytDeltas[m_SytTailIndex];
    m_SytTailIndex = (m_SytTailIndex + 1) % kSytFifoSize;
    m_DeltaSum += UInt32(delta) - leaving;
    m_AverageDelta = static_cast<UInt16>(m_DeltaSum / kSytWindow);
    if (!timingLocked()) {
        if (m_LockCount++ >= kLockDeltas) {
            AtomicStore(m_TimingLocked, 1);
            s->state = kStreamLocked;
        }
    }
    m_LastTimestamp = extendTstamp(vesk::cycleForm(cycle), syt);
}

// The delta sum spans sytInterval x kSytWindow frames, so a distance of
// offsets on the device's clock is that many frames times offsets over the
// sum, rounded half away from zero. The sum must not be 0.
long long MUVVESK::receivedFrames(const _VESK_STREAM_STRUCT* s, int offsets) const {
    return RoundOffDivInt64((long long)s->sytInterval * kSytWindow * offsets, m_DeltaSum);
}

// The reference stream's first sample after lock becomes the engine's
// frame 0, at its SYT's time; another stream starts once its SYT lies at or
// after that time, its write position moved on by the frames between the
// two times, each frame one sample of every channel.
bool MUVVESK::alignReceiveStream(_VESK_STREAM_STRUCT* s, bool reference, UInt16 syt, UInt32 cycle,
                                 uint64_t packetNs) {
    if (reference) {
        if (!m_pAudioEngine) {
            IOLog("MUVVESK: *** m_pAudioEngine is NULL\n");
            return false;
        }
        if (!timingLocked() || syt == vesk::kNoSyt || !AtomicLoad(s->engineBuffer)) return false;
        s->coreAudioEngineStarted = 1;
        AtomicStore(m_ReferenceTime, tstampToOffsets(m_LastTimestamp));
        AbsoluteTime frame0 = packetNs;
        m_pAudioEngine->takeTimeStamp(false, &frame0);
        AtomicStore(s->engineWritePosition, 0);
        return true;
    }
    UInt32 referenceTime = AtomicLoad(m_ReferenceTime);
    if (referenceTime == kNoTime || syt == vesk::kNoSyt) return false;
    // Only a stream with a buffer and channels can be placed in it.
    const UInt32 bufferSamples = AtomicLoad(s->engineBufferSize) / 4;
    if (!AtomicLoad(s->engineBuffer) || bufferSamples == 0 || s->audioChannels == 0 || m_DeltaSum == 0) return false;
    const int sinceReference =
        extOffsetDiff(tstampToOffsets(extendTstamp(vesk::cycleForm(cycle), syt)), referenceTime);
    if (sinceReference < 0) return false;
    s->coreAudioEngineStarted = 1;
    const long long frames = receivedFrames(s, sinceReference);
    uint64_t position = uint64_t(AtomicLoad(s->engineWritePosition)) + bufferSamples +
                        uint64_t(frames) * s->audioChannels;
    AtomicStore(s->engineWritePosition, position % bufferSamples);
    return true;
}

void MUVVESK::movePayload(_VESK_STREAM_STRUCT* s, const UInt8* blocks, UInt32 dataBlocks, UInt8 dbc,
                          uint64_t packetNs, bool audio, bool* midiSeen) {
    const UInt32 channels = s->audioChannels;
    const UInt32 audioQuadlets = vesk::dataBlockQuadlets(channels, false, s->highRateLayout);
    const UInt32 blockBytes = expectedDbs(s) * 4;
    const UInt32 bufferSamples = AtomicLoad(s->engineBufferSize) / 4;
    auto* engine = static_cast<SInt32*>(AtomicLoad(s->engineBuffer));
    // A record whose audio overruns its blocks (the driver builds none) moves no samples.
    if (audio && engine && bufferSamples > 0 && audioQuadlets > 0 && audioQuadlets <= blockBytes / 4) {
        const UInt32 position = storeSamples({blocks, blockBytes, channels, dataBlocks, nullptr}, s->highRateLayout,
                                             engine, bufferSamples, AtomicLoad(s->engineWritePosition));
        AtomicStore(s->engineWritePosition, position);
    }
    if (!s->midiPresent) return;
    for (UInt32 k = 0; k < dataBlocks; ++k) {
        UInt32 big;
        std::memcpy(&big, blocks + k * blockBytes + 4 * audioQuadlets, 4);
        readMIDIQuadlet(s->midiRings[vesk::am824MidiPort(dbc, k)], packetNs, big, midiSeen);
    }
}

bool MUVVESK::readMIDIQuadlet(DEVICE_MIDI_BUFFER* ring, unsigned long long timestamp,
                              unsigned int quadlet, bool* received) {
    UInt32 q = OSSwapBigToHostInt32(quadlet);
    UInt32 count = vesk::am824MidiCount(q);
    if (count == 0 || !ring) return false;
    // The ring is shared with clients: its index is masked on every use.
    UInt32 write = AtomicLoad(ring->writeIndex) & kMidiRingMask;
    for (UInt32 i = 0; i < count; ++i) {
        ring->bytes[write] = vesk::am824MidiByte(q, i);
        ring->times[write] = timestamp;
        write = (write + 1) & kMidiRingMask;
    }
    AtomicStore(ring->writeIndex, write);
    *received = true;
    return true;
}

void MUVVESK::MidiTimerFired(OSObject* owner, IOTimerEventSource*) {
    MUVVESK* self = OSDynamicCast(MUVVESK, owner);
    if (!self || !AtomicExchange(self->m_MidiReceived, 0)) return;
    self->NotifyClientsOfMidiData();
}

// ---------------------------------------------------------------------------
// Transmit

void MUVVESK::FillFirewireBuffers(ISOCH_GROUP_INFO* group) {
    _VESK_STREAM_STRUCT* s = group->stream;
    const UInt32 perGroup = m_CurrentParams.sendPacketsPerGroup;
    const UInt32 groups = m_CurrentParams.sendGroupsPerRing;

    if (s->state == kStreamStarted) s->state = kStreamRunning;
    if (s->coreAudioEngineStarted)
        AtomicStore(s->coreAudioEngineStarted, AtomicLoad(m_CoreAudioEngineStartRequested));

    const UInt32 t = mod8s(tstampToOffsets(group->timestamp));
    // A ring being primed on the work loop goes out empty: the timing state
    // belongs to the isochronous thread, where the receive streams already run.
    const bool locked = s->state != kStreamPriming && timingLocked();
    if (locked) {
        if (s->expectedCallbackTime != kNoTime && s->expectedCallbackTime != t) {
            IOLog("MUVVESK: Tx Skipped, strm = %d, grp = %d, expected = %08x, actual = %08x\n",
                  (int)s->streamNumber, (int)group->index, s->expectedCallbackTime, t);
            AtomicAdd(m_ErrorCounters[1], 1u);
            s->nextPresentationTime = kNoTime;
            RequestSendStreamResync();
        }
        s->expectedCallbackTime = mod8s(uint64_t(t) + perGroup * kOffsetsPerCycle);
    }
    UInt32 tx = mod8s(uint64_t(t) + kOffsetsPerCycle + uint64_t(groups - 1) * perGroup * kOffsetsPerCycle);

    UInt8 dbc = vesk::cipDbc(s->cip.bytes());
    UInt16 lastSyt = vesk::cipSyt(s->cip.bytes());
    for (UInt32 p = 0; p < perGroup; ++p) {
        buildSendPacket(s, group->packets[p], locked ? p : UInt32(-1), tx, &dbc, &lastSyt);
        tx = mod8s(uint64_t(tx) + kOffsetsPerCycle);
    }
    if (s->midiPresent) multiplexMidi(s, group);
    vesk::setCipDbc(s->cip.bytes(), dbc);
    vesk::setCipSyt(s->cip.bytes(), lastSyt);
}

// p is the packet's index in its group, or all ones before timing lock.
bool MUVVESK::buildSendPacket(_VESK_STREAM_STRUCT* s, VESK_PACKET_INFO& packet, UInt32 p, UInt32 tx,
                              UInt8* dbc, UInt16* lastSyt) {
    UInt16 syt = vesk::kNoSyt;
    const bool data = p != UInt32(-1) && presentPacket(s, packet, p, tx, &syt);
    packet.syt = syt;
    pointPacket(s, packet, data, syt, dbc);
    if (data) *lastSyt = syt;
    return data;
}

// Whether the packet sent at tx carries data, and its SYT: the next
// presentation time, kept on the received clock, once it is close enough.
bool MUVVESK::presentPacket(_VESK_STREAM_STRUCT* s, VESK_PACKET_INFO& packet, UInt32 p, UInt32 tx,
                            UInt16* syt) {
    UInt32 presentation = s->nextPresentationTime;
    if (presentation == kNoTime) presentation = mod8s(uint64_t(tx) + kOffsetsPerCycle);
    if (p == 0) presentation = phaseCheck(s, presentation);
    if (s->sytDeltaReadIndex == kSytDeltaUnplaced)
        s->sytDeltaReadIndex = static_cast<UInt16>((m_SytWriteIndex + kSytReplayLag) % kSytFifoSize);

    const int e = extOffsetDiff(presentation, tx);
    if (e > int(kDataBlockLimit) || s->sytInterval == 0) {
        s->nextPresentationTime = presentation;
        if (e > int(kLateLogLimit))
            IOLog("MUVVESK: %010d : %010d : *** offsetDiff is greater than 4 cycles:  (%d offsets)\n",
                  (int)tx, (int)presentation, e);
        return false;
    }
    *syt = vesk::sytAt(presentation);
    s->nextPresentationTime = mod8s(uint64_t(presentation) + m_SytDeltas[s->sytDeltaReadIndex]);
    s->sytDeltaReadIndex = static_cast<UInt16>((s->sytDeltaReadIndex + 1) % kSytFifoSize);
    packet.presentationTime = presentation;
    if (!s->coreAudioEngineStarted && AtomicLoad(m_ReferenceTime) != kNoTime) alignSendStream(s, presentation);
    return true;
}

// The packet's DCL on the next data buffer (its payload cleared) or on the
// next header slot, and its CIP header with the running DBC, which a data
// packet then advances.
void MUVVESK::pointPacket(_VESK_STREAM_STRUCT* s, VESK_PACKET_INFO& packet, bool data, UInt16 syt, UInt8* dbc) {
    UInt8* buffer;
    UInt32 frames = 0;
    UInt32 length = vesk::kCipHeaderBytes;
    if (data) {
        buffer = s->dataBufferAddresses[s->nextDataBuffer];
        s->nextDataBuffer = s->nextDataBuffer + 1 == s->packetCount ? 0 : s->nextDataBuffer + 1;
        frames = s->sytInterval;
        std::memset(buffer + vesk::kCipHeaderBytes, 0, size_t(s->blockQuadlets) * s->sytInterval * 4);
        length = vesk::packetBytes(vesk::dataBlocks(frames, s->highRateLayout), expectedDbs(s));
    } else {
        buffer = s->headerArea + vesk::kCipHeaderBytes * s->nextHeaderSlot;
        s->nextHeaderSlot = s->nextHeaderSlot + 1 == s->packetCount ? 0 : s->nextHeaderSlot + 1;
    }
    IOVirtualRange range;
    packet.sendDCL->getRanges(1, &range);
    range.address = reinterpret_cast<IOVirtualAddress>(buffer);
    range.length = length;
    packet.sendDCL->setRanges(1, &range);
    packet.buffer = buffer;
    packet.dataBlocks = frames;
    packet.dbc = *dbc;

    vesk::writeCipFrom(s->cip.bytes(), *dbc, syt, buffer);
    if (data) *dbc = static_cast<UInt8>(*dbc + vesk::dataBlocks(frames, s->highRateLayout));
}

// Moves the first packet's presentation time onto the received frame grid
// when a resync is asked for or the phase drifted past the tolerance. The
// grid runs through the last received SYT, a frame lasting windowOffsets /
// windowFrames offsets. Scaled by windowFrames, to stay in whole numbers,
// offGrid is how far the presentation time lies past a grid point when it
// is after that SYT, or before one when it is before it. The adjustment
// forward onto the grid, in offsets, is then the rest of that frame, or
// that distance; the phase is the distance to the nearer grid point, signed
// by its side. An adjustment beyond a frame, the average delta over
// sytInterval, is logged.
UInt32 MUVVESK::phaseCheck(_VESK_STREAM_STRUCT* s, UInt32 presentation) {
    if (m_LastTimestamp == kNoTime) {
        IOLog("MUVVESK: *** No timestamp received yet\n");
        return presentation;
    }
    if (s->sytInterval == 0) {
        IOLog("MUVVESK: *** FillFirewireBuffers sytInterval == 0\n");
        return presentation;
    }
    const UInt32 windowOffsets = m_DeltaSum;
    if (windowOffsets == 0) return presentation;
    const int sinceLast = extOffsetDiff(presentation, mod8s(tstampToOffsets(m_LastTimestamp)));
    const UInt32 windowFrames = s->sytInterval * kSytWindow;
    // Unsigned products: with the ring sizes in use they stay below 2^32.
    UInt32 offGrid, adjustment;
    if (sinceLast >= 0) {
        offGrid = (UInt32(sinceLast) * windowFrames) % windowOffsets;
        adjustment = (windowOffsets - offGrid) / windowFrames;
    } else {
        offGrid = (UInt32(-sinceLast) * windowFrames) % windowOffsets;
        adjustment = offGrid / windowFrames;
    }
    SInt32 phase = 0;
    if (offGrid == 0) {
        adjustment = 0;
    } else {
        const SInt32 nearer =
            offGrid > windowOffsets / 2 ? SInt32(offGrid) - SInt32(windowOffsets) : SInt32(offGrid);
        phase = nearer / SInt32(windowFrames);
        if (adjustment > UInt32(m_AverageDelta) / s->sytInterval)
            IOLog("MUVVESK: *** cycAdjust is too large\n");
    }
    SInt32 magnitude = phase < 0 ? -phase : phase;
    if (AtomicLoad(s->resyncRequest) || UInt32(magnitude) > s->resyncTolerance) {
        IOLog("MUVVESK: Resync (%d)\n", (int)s->streamNumber);
        presentation = mod8s(uint64_t(presentation) + adjustment);
        s->nextPresentationTime = presentation;
        AtomicStore(s->resyncRequest, 0);
        s->minPhaseError = s->maxPhaseError = phase;
    } else {
        if (phase < s->minPhaseError) s->minPhaseError = phase;
        if (phase > s->maxPhaseError) s->maxPhaseError = phase;
    }
    return presentation;
}

// The engine frame at the start of this packet's data buffer: the frames
// of the device's clock from the engine's frame 0 to the presentation time,
// reduced to a position on the engine's ring.
void MUVVESK::alignSendStream(_VESK_STREAM_STRUCT* s, UInt32 presentation) {
    if (!AtomicLoad(m_CoreAudioEngineStartRequested)) return;
    long long frame = 0;
    if (m_DeltaSum == 0) {
        IOLog("MUVVESK: *** TimeStamp delta is zero\n");
    } else {
        frame = receivedFrames(s, extOffsetDiff(presentation, AtomicLoad(m_ReferenceTime)));
    }
    if (!m_pAudioEngine) {
        IOLog("MUVVESK: *** m_pAudioEngine is NULL\n");
    } else if (UInt32 frames = m_pAudioEngine->FramesPerBuffer()) {
        // A frame before the reference would be a negative difference; it is
        // reduced as a position on the ring all the same.
        frame = ((frame % frames) + frames) % frames;
    }
    s->engineFrameOffset = static_cast<UInt32>(frame);
    s->engineStartBuffer = s->nextDataBuffer;
    s->state = kStreamAligned;
    // Last: the output clipping reads the offsets once it sees the flag.
    AtomicStore(s->coreAudioEngineStarted, 1);
}

void MUVVESK::multiplexMidi(_VESK_STREAM_STRUCT* s, ISOCH_GROUP_INFO* group) {
    const UInt32 perGroup = m_CurrentParams.sendPacketsPerGroup;
    ISOCH_GROUP_INFO& target = s->groups[(group->index + 2) % s->groupCount];
    const UInt32 audioQuadlets = vesk::dataBlockQuadlets(s->audioChannels, false, s->highRateLayout);
    const UInt32 blockBytes = 4 * expectedDbs(s);
    // With every ring empty each slot takes the empty quadlet, and no ring is
    // looked at block by block. Bytes a client adds meanwhile go in a later group.
    const bool pending = midiPending(s);
    const UInt32 none = OSSwapHostToBigInt32(vesk::kAm824NoMidi);

    for (UInt32 p = 0; p < perGroup; ++p) {
        for (DEVICE_MIDI_BUFFER* ring : s->midiRings) {
            if (ring && AtomicLoad(ring->pacingCount) != 0)
                AtomicStore(ring->pacingCount, AtomicLoad(ring->pacingCount) - 1);
        }
        const VESK_PACKET_INFO& packet = target.packets[p];
        if (packet.dataBlocks == 0) continue;
        const UInt32 blocks = vesk::dataBlocks(packet.dataBlocks, s->highRateLayout);
        auto* payload = static_cast<UInt8*>(packet.buffer) + vesk::kCipHeaderBytes;
        for (UInt32 k = 0; k < blocks; ++k) {
            UInt32 port = vesk::am824MidiPort(packet.dbc, k);
            UInt32 big = pending ? writeMIDIQuadlet(s->midiRings[port], port) : none;
            std::memcpy(payload + k * blockBytes + audioQuadlets * 4, &big, 4);
        }
    }
}

// The next MIDI quadlet of a ring, big-endian: one due byte, or none. The
// ring is shared with a client, which may write anything into it: every
// index is masked and the scan never passes the ring's size.
unsigned int MUVVESK::writeMIDIQuadlet(DEVICE_MIDI_BUFFER* ring, unsigned int) {
    const UInt32 none = OSSwapHostToBigInt32(vesk::kAm824NoMidi);
    if (!ring) return none;
    UInt32 read = AtomicLoad(ring->readIndex) & kMidiRingMask;
    const UInt32 write = AtomicLoad(ring->writeIndex) & kMidiRingMask;
    if (read == write || AtomicLoad(ring->pacingCount) != 0) return none;

    uint64_t now = 0;
    clock_get_uptime(&now);
    absolutetime_to_nanoseconds(now, &now);
    now += kMidiLookaheadNs;
    for (UInt32 i = read; i != write; i = (i + 1) & kMidiRingMask) {
        uint64_t when = ring->times[i];
        if (when == 1 || (when != 0 && when > now)) continue;
        UInt32 quadlet = vesk::am824Midi(ring->bytes[i]);
        ring->times[i] = 1;
        AtomicStore(ring->pacingCount, kMidiPacing);
        UInt32 next = (i + 1) & kMidiRingMask;
        while (next != write && ring->times[next] == 1) next = (next + 1) & kMidiRingMask;
        AtomicStore(ring->readIndex, next);
        return OSSwapHostToBigInt32(quadlet);
    }
    return none;
}
