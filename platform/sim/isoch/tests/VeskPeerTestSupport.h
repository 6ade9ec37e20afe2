// Helpers of the streaming tests: a host stream that a test shapes (a
// talker built on the interface's own packet builder), the decoding of
// recorded packets, and a fixture with one interface streaming to and from
// channels the test chose.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "IsochTestSupport.h"
#include "VeskCip.h"
#include "VeskStreamer.h"
#include "VeskTxPacketBuilder.h"

namespace platform::sim::test {

constexpr uint64_t kHostGuid = 0x0000AA0000000001ull;

// A recorded packet taken apart.
struct Decoded {
    uint64_t cycle = 0;
    uint32_t length = 0;
    CipHeader cip;
    std::vector<uint32_t> quadlets;  // after the CIP header

    uint32_t blocks() const { return cip.dbs ? uint32_t(quadlets.size()) / cip.dbs : 0; }
    uint32_t at(uint32_t block, uint32_t quadlet) const { return quadlets[block * cip.dbs + quadlet]; }
};

inline std::vector<Decoded> decode(const std::vector<PacketRecorder::Heard>& heard) {
    std::vector<Decoded> packets;
    for (const auto& h : heard) {
        Decoded d;
        d.cycle = h.cycle;
        d.length = uint32_t(h.payload.size());
        if (d.length >= kCipHeaderBytes) d.cip = readCip(h.payload.data());
        for (size_t i = kCipHeaderBytes; i + 4 <= h.payload.size(); i += 4) {
            d.quadlets.push_back(loadBE32(&h.payload[i]));
        }
        packets.push_back(std::move(d));
    }
    return packets;
}

// The presentation tick of a data packet's SYT.
inline uint64_t presentation(const Decoded& d) {
    uint64_t tick = 0;
    EXPECT_TRUE(sytTick(d.cip.syt, d.cycle, tick)) << "cycle " << d.cycle;
    return tick;
}

// The signal a talker's channel carries: distinct from every interface's
// default signal.
inline VeskSignal talkerSignal(uint32_t channel) { return VeskSignal::counter(0x800000 | channel << 16, 3); }

// Sends a host's stream to one receiver entry of an interface, on a clock
// of the same nominal rate. Change it only between cycles.
class HostTalker : public IsochNode, private VeskTxSource {
public:
    struct Settings {
        uint32_t channel = 0;
        uint32_t rateIndex = 2;
        VeskEntry entry;       // of the receiver it talks to
        uint8_t sourceId = 0;  // the host's physical ID
        double ppm = 0;        // should be the interface's
        uint32_t transferDelayTicks = VeskTxPacketBuilder::kTransferDelayTicks;
        uint32_t midiPerQuadlet = 1;
    };

    explicit HostTalker(const Settings& s) : settings_(s), builder_(s.transferDelayTicks) {}

    void transmit(IsochCycle& cycle) override {
        if (silent_) return;
        VeskStreamFormat format = veskStreamFormat(settings_.rateIndex, settings_.entry, settings_.sourceId);
        clock_.set(format.rateHz, int64_t(settings_.ppm * 1000), cycleStartTick(cycle.number()));
        if (!started_) builder_.restart(clock_, cycle.number());
        started_ = true;
        VeskSentPacket sent = builder_.build(format, clock_, cycle.number(), true, *this, buffer_.data(),
                                             uint32_t(buffer_.size()));
        cycle.send(settings_.channel, 1, 0, buffer_.data(), sent.length);
        dataRun_ = sent.blocks ? dataRun_ + 1 : 0;
    }

    VeskTxPacketBuilder& builder() { return builder_; }
    void queueMidi(uint32_t port, std::vector<uint8_t> bytes) {
        midi_[port].insert(midi_[port].end(), bytes.begin(), bytes.end());
    }
    // Data packets sent since the last empty one.
    uint32_t dataRun() const { return dataRun_; }
    // A silent talker sends nothing; it goes on from where it stopped.
    void setSilent(bool silent) { silent_ = silent; }
    // The frame whose instant lies nearest the presentation of frame f:
    // where the interface places f.
    uint64_t placedAt(uint64_t frame) const {
        return clock_.nearestFrame(clock_.frameTick(frame) + settings_.transferDelayTicks);
    }
    uint32_t rateHz() const { return veskRateHz(settings_.rateIndex); }

    // Every kept frame holds, channel by channel, the talker's frame that
    // the interface placed there; frames lost with a packet leave a gap.
    void expectKeptExactly(const VeskReceivedAudio& audio) const {
        ASSERT_FALSE(audio.frames.empty());
        uint64_t shift = placedAt(audio.frames[0]) - audio.frames[0];
        for (size_t i = 0; i < audio.frames.size(); ++i) {
            for (uint32_t c = 0; c < audio.channels.size(); ++c) {
                ASSERT_EQ(audio.channels[c][i], talkerSignal(c).sample(audio.frames[i] - shift, rateHz()))
                    << "channel " << c << " frame " << audio.frames[i];
            }
        }
    }

private:
    int32_t sample(uint32_t channel, uint64_t frame) override {
        return talkerSignal(channel).sample(frame, rateHz());
    }
    uint32_t midi(uint32_t port, uint8_t* bytes, uint32_t max) override {
        uint32_t count = 0;
        while (count < max && count < settings_.midiPerQuadlet && !midi_[port].empty()) {
            bytes[count++] = midi_[port].front();
            midi_[port].pop_front();
        }
        return count;
    }

    Settings settings_;
    VeskTxPacketBuilder builder_;
    VeskSampleClock clock_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxIsochPayload);
    std::deque<uint8_t> midi_[kMidiPortsPerStream];
    bool started_ = false;
    bool silent_ = false;
    uint32_t dataRun_ = 0;
};

// One interface on a bus, its transmitters on channels 1 and 2 and its
// receivers on 11 and 12, enabled when a test says.
class StreamingTest : public ManualClockTest {
protected:
    static constexpr uint32_t kTxChannel[2] = {1, 2};
    static constexpr uint32_t kRxChannel[2] = {11, 12};

    static VeskDeviceConfig configAt(uint32_t rateIndex) {
        VeskDeviceConfig config = defaultVeskConfig(1);
        config.clock.word = vesk::clockWord(rateIndex, 12);
        return config;
    }

    // Makes the interface of config, with its streamer, and routes it.
    void attach(const VeskDeviceConfig& config) {
        device = VeskDevice::create(config);
        bus->addDevice(device);
        streamer = std::make_unique<VeskStreamer>(isoch, bus, device);
        host = std::make_unique<VeskHost>(*bus, device->guid());
        for (uint32_t i = 0; i < 2; ++i) {
            host->setTxChannel(i, kTxChannel[i]);
            host->setRxChannel(i, kRxChannel[i]);
        }
    }
    void detach() {
        host.reset();
        streamer.reset();
        bus->removeDevice(device->guid());
        device.reset();
    }
    // Enables streaming and runs through the start delay.
    void start() {
        host->enable(true);
        run(startDelayCycles());
    }
    uint64_t startDelayCycles() const { return device->config().stream.startDelayNs / kCycleNs + 1; }

    HostTalker::Settings talkerTo(uint32_t receiver, uint32_t rateIndex) const {
        HostTalker::Settings s;
        s.channel = kRxChannel[receiver];
        s.rateIndex = rateIndex;
        s.entry = device->config().receivers.entries[receiver];
        s.sourceId = uint8_t(bus->localNodeId() & 0x3F);
        s.ppm = device->config().stream.ppm;
        return s;
    }

    void run(uint64_t cycles) { runCycles(executor, cycles); }

    IsochExecutor executor;
    std::shared_ptr<IsochBus> isoch = std::make_shared<IsochBus>(executor);
    std::shared_ptr<FwBus> bus = std::make_shared<FwBus>(FwBusConfig{kHostGuid});
    std::shared_ptr<VeskDevice> device;
    std::unique_ptr<VeskStreamer> streamer;
    std::unique_ptr<VeskHost> host;
};

}  // namespace platform::sim::test
