// One receiver entry of a simulated Vesk interface: checks every packet the
// host sends it and keeps what the packets carry.
//
// Checked per packet: the CIP header (EOH bits, SID of the host, DBS, FMT,
// FDF, reserved bits), the length (whole data blocks, none or one SYT
// interval of them), DBC continuity across empty packets, the AM824 label
// of every quadlet, and the SYT against the device's sample clock. A packet
// whose header or length is wrong is counted and otherwise ignored, so the
// next good packet after a lost data packet shows a DBC error, as on a
// device. The first data packet, and the first after a DBC error, places
// the stream on the device's frames by its SYT (the nearest frame); later
// frames follow by count, so that each frame keeps its place whatever the
// jitter of the SYTs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "IsochTypes.h"
#include "VeskCip.h"
#include "VeskFrameRing.h"
#include "VeskSampleClock.h"
#include "VeskStreamFormat.h"

namespace platform::sim {

struct VeskTickStats {
    uint64_t count = 0;
    int64_t min = 0;
    int64_t max = 0;
    int64_t sum = 0;
    int64_t last = 0;

    void add(int64_t value);
    double mean() const { return count ? double(sum) / double(count) : 0.0; }
};

struct VeskRxCounters {
    uint64_t packets = 0;
    uint64_t streamStarts = 0;  // first packets after a cycle without one
    uint64_t dataPackets = 0;   // accepted, with data blocks
    uint64_t emptyPackets = 0;  // accepted, without
    uint64_t rejected = 0;      // a header or length error: ignored
    uint64_t frames = 0;        // kept, each placed on a device frame
    uint64_t midiBytes = 0;

    // Errors, by kind. One packet may count under several.
    uint64_t shortPackets = 0;  // shorter than a CIP header
    uint64_t headerErrors = 0;  // EOH of quadlet 0, or FN/QPC/SPH not 0
    uint64_t sidErrors = 0;     // not the host's physical ID
    uint64_t dbsErrors = 0;
    uint64_t fmtErrors = 0;     // FMT not AM824, or EOH of quadlet 1 not binary 10
    uint64_t fdfErrors = 0;     // not the stream's; 0xFF only without data
    uint64_t lengthErrors = 0;  // not whole data blocks, or fewer than an SYT interval
    uint64_t oversize = 0;      // more data blocks than an SYT interval
    uint64_t dbcErrors = 0;
    uint64_t labelErrors = 0;   // quadlets: audio not 0x40, MIDI not 0x80-0x83
    uint64_t sytErrors = 0;     // data without a valid SYT, presented too late or too far
                                // ahead; an empty packet with an SYT
    // Not an error: all-zero quadlets, which a host sends in packets it has
    // not filled yet.
    uint64_t blankQuadlets = 0;

    uint64_t errors() const;
};

struct VeskRxStats {
    VeskRxCounters counters;
    // In ticks, for data packets with a valid SYT: how far the presentation
    // time lies after the start of the packet's cycle...
    VeskTickStats lead;
    // ...and after the instant of the device frame its first frame is
    // placed at. A host that follows the device's clock holds this steady.
    VeskTickStats phase;
};

class VeskReceiver {
public:
    struct Received {
        uint64_t cycle = 0;
        uint32_t header = 0;  // the isochronous header quadlet
        std::vector<uint8_t> payload;
    };
    static constexpr size_t kKept = 16;           // raw packets
    static constexpr size_t kFramesKept = 16384;  // audio frames
    static constexpr size_t kMidiKept = 4096;     // bytes per port
    // A presentation time further ahead of its packet's cycle than this is
    // past what the device buffers.
    static constexpr int64_t kMaxLeadTicks = 4 * kTicksPerCycle;

    explicit VeskReceiver(uint32_t audioChannels);

    void receive(uint64_t cycle, const IsochPacket& packet, const VeskStreamFormat& expected,
                 const VeskSampleClock& clock);
    // A cycle without a packet: the stream stopped, and the next packet
    // starts it afresh.
    void stop();
    // Forgets what was kept and counted.
    void clear();

    uint64_t count() const { return stats_.counters.packets; }
    std::vector<Received> lastReceived() const;
    const VeskRxStats& stats() const { return stats_; }
    const VeskFrameRing& frames() const { return frames_; }
    std::vector<uint8_t> midi(uint32_t port) const;

private:
    void keep(uint64_t cycle, const IsochPacket& packet);
    bool accept(const uint8_t* payload, uint32_t length, const VeskStreamFormat& expected,
                uint32_t& blocks);
    void checkDbc(uint8_t dbc, uint32_t blocks);
    bool presentation(uint16_t syt, uint64_t cycle, uint64_t& tick);
    void takeBlocks(const uint8_t* blocks, uint32_t count, uint8_t dbc, const VeskStreamFormat& format);
    int32_t audio(uint32_t quadlet);
    void midiQuadlet(uint32_t quadlet, uint32_t port);

    VeskRxStats stats_;
    std::vector<Received> ring_;  // kKept slots once full
    size_t next_ = 0;
    VeskFrameRing frames_;
    std::vector<int32_t> frame_;  // one frame's samples, reused
    std::array<std::deque<uint8_t>, kMidiPortsPerStream> midi_;

    bool running_ = false;
    bool haveDbc_ = false;
    uint8_t expectedDbc_ = 0;
    bool placed_ = false;  // on the device's frames
    uint64_t nextFrame_ = 0;
};

}  // namespace platform::sim
