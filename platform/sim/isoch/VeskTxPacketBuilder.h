// The packets one transmitter of a simulated Vesk interface sends, one per
// cycle, in blocking mode. A packet carries one SYT interval of frames once
// that many of the device's sample clock are due by the cycle's start, else
// it is empty: the CIP header alone, with the stream's FDF, SYT 0xFFFF and
// the DBC that the next data packet carries.
//
// A data packet's SYT is the presentation time of its first frame: the
// frame's instant plus a transfer delay (plus jitter, when set). The delay
// of 4 cycles is what blocking mode needs: the first frame of a packet can
// lie up to 3 cycles before the packet's cycle (at 32 kHz), and a receiver
// reads an SYT as lying at or after its packet's cycle and within 16 cycles.
#pragma once

#include <cstdint>

#include "VeskCip.h"
#include "VeskSampleClock.h"
#include "VeskStreamFormat.h"

namespace platform::sim {

// What a transmitter's packets get wrong on demand.
enum class VeskTxFault {
    DbcGap,    // the next packet's DBC jumps ahead by count
    BadFmt,    // the next count packets: FMT other than AM824
    BadFdf,    // the next count packets: FDF neither the stream's nor 0xFF
    BadDbs,    // the next count packets: DBS other than the stream's
    Oversize,  // the next count data packets: twice their length, padded
};

// Where a packet's contents come from.
class VeskTxSource {
public:
    virtual int32_t sample(uint32_t channel, uint64_t frame) = 0;
    // Fills up to max bytes for `port` in the block being built; returns
    // how many it filled.
    virtual uint32_t midi(uint32_t port, uint8_t* bytes, uint32_t max) = 0;

protected:
    ~VeskTxSource() = default;
};

struct VeskSentPacket {
    uint64_t cycle = 0;
    uint32_t length = 0;  // bytes, CIP header included; 0: nothing fitted
    uint8_t dbc = 0;
    uint16_t syt = kNoSyt;
    uint32_t blocks = 0;
    uint64_t firstFrame = 0;  // the frames [firstFrame, firstFrame + frames)
    uint32_t frames = 0;
};

class VeskTxPacketBuilder {
public:
    static constexpr uint32_t kTransferDelayTicks = 4 * kTicksPerCycle;  // 500 us

    explicit VeskTxPacketBuilder(uint32_t transferDelayTicks = kTransferDelayTicks,
                                 uint64_t jitterSeed = 1);

    // Starts at `cycle`: frames due before it are never sent.
    void restart(const VeskSampleClock& clock, uint64_t cycle);
    // Each SYT then moves by an amount spread evenly over [-ticks, ticks].
    void setJitter(uint32_t ticks) { jitterTicks_ = ticks; }
    void inject(VeskTxFault fault, uint32_t count);
    void clearFaults() { faults_ = {}; }

    // Writes the packet of `cycle` into out. Without dataAllowed, or when
    // the format cannot carry data, the packet is empty and the frames due
    // are dropped.
    VeskSentPacket build(const VeskStreamFormat& format, const VeskSampleClock& clock, uint64_t cycle,
                         bool dataAllowed, VeskTxSource& source, uint8_t* out, uint32_t capacity);

    uint8_t dbc() const { return dbc_; }
    uint64_t nextFrame() const { return nextFrame_; }

private:
    struct Faults {
        uint32_t dbcSkip = 0;
        uint32_t badFmt = 0;
        uint32_t badFdf = 0;
        uint32_t badDbs = 0;
        uint32_t oversize = 0;
    };

    bool takeData(const VeskStreamFormat& format, uint64_t due, bool dataAllowed, uint32_t capacity);
    CipHeader header(const VeskStreamFormat& format, uint16_t syt);
    uint16_t syt(const VeskSampleClock& clock);
    int64_t jitter();
    void writeBlocks(const VeskStreamFormat& format, uint8_t dbc, VeskTxSource& source, uint8_t* out);
    uint32_t pad(uint32_t length, uint32_t capacity, uint8_t* out);

    const uint32_t transferDelayTicks_;
    uint64_t random_;
    uint32_t jitterTicks_ = 0;
    uint8_t dbc_ = 0;
    uint64_t nextFrame_ = 0;
    Faults faults_;
};

}  // namespace platform::sim
