#include "VeskStreamer.h"

#include <stdexcept>

namespace platform::sim {
namespace {

constexpr uint32_t kHighRateAbove = 96000;

uint32_t rateIndexOf(uint32_t clockWord) {
    return (clockWord & vesk::kClockRateMask) >> vesk::kClockRateShift;
}

template <class T>
const T& entryAt(const std::vector<T>& entries, size_t i) {
    if (i >= entries.size()) throw std::out_of_range("no entry " + std::to_string(i));
    return entries[i];
}

}  // namespace

VeskStreamer::VeskStreamer(std::shared_ptr<IsochBus> isoch, std::shared_ptr<FwBus> bus,
                           std::shared_ptr<VeskDevice> device)
    : isoch_(std::move(isoch)), bus_(std::move(bus)), device_(std::move(device)) {
    const VeskDeviceConfig& config = device_->config();
    transmitters_.resize(config.transmitters.entries.size());
    for (Transmitter& t : transmitters_) t.buffer.resize(kMaxIsochPayload);
    receivers_.resize(config.receivers.entries.size());
    isoch_->add(this);
}

VeskStreamer::~VeskStreamer() { isoch_->remove(this); }

uint64_t VeskStreamer::packetsSent(size_t transmitter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(transmitters_, transmitter).sent;
}

uint64_t VeskStreamer::packetsReceived(size_t receiver) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryAt(receivers_, receiver).count;
}

std::vector<VeskStreamer::Received> VeskStreamer::lastReceived(size_t receiver) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Receiver& r = entryAt(receivers_, receiver);
    std::vector<Received> ordered;
    for (size_t i = 0; i < r.ring.size(); ++i) {
        ordered.push_back(r.ring[(r.next + i) % r.ring.size()]);
    }
    return ordered;
}

bool VeskStreamer::streaming() {
    uint32_t generation = bus_->generation();
    if (generation != generation_) {
        auto node = bus_->findNode(device_->guid());
        nodeId_ = node ? std::optional<uint16_t>(node->nodeId) : std::nullopt;
        generation_ = generation;
    }
    return nodeId_ && device_->enable() == 1;
}

VeskTxFormat VeskStreamer::formatOf(const VeskEntry& entry) const {
    uint32_t rateIndex = rateIndexOf(device_->clockWord());
    uint32_t hz = veskRateHz(rateIndex);
    uint32_t midi = entry.midiPorts ? 1 : 0;
    uint32_t audio = hz > kHighRateAbove ? 2 * entry.audioChannels : entry.audioChannels;
    VeskTxFormat format;
    format.sourceId = uint8_t(*nodeId_ & 0x3F);
    format.dbs = uint8_t(audio + midi);
    format.fdf = hz ? uint8_t(rateIndex) : 0xFF;
    return format;
}

void VeskStreamer::transmit(IsochCycle& cycle) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = streaming();
    if (!enabled_) return;
    const auto& entries = device_->config().transmitters.entries;
    for (size_t i = 0; i < transmitters_.size(); ++i) {
        uint32_t channel = device_->txChannel(uint32_t(i));
        if (channel >= kIsochChannels) continue;
        Transmitter& t = transmitters_[i];
        uint32_t length = t.builder.build(formatOf(entries[i]), cycle.number(), t.buffer.data(),
                                          uint32_t(t.buffer.size()));
        if (cycle.send(channel, 1, 0, t.buffer.data(), length)) ++t.sent;
    }
}

void VeskStreamer::receive(IsochCycle& cycle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    for (size_t i = 0; i < receivers_.size(); ++i) {
        const IsochPacket* packet = cycle.packetOn(device_->rxChannel(uint32_t(i)));
        if (packet) keep(receivers_[i], cycle.number(), *packet);
    }
}

void VeskStreamer::keep(Receiver& receiver, uint64_t cycle, const IsochPacket& packet) {
    ++receiver.count;
    // Fills up to kKept slots, then overwrites the oldest; next is always
    // the slot written next, so it is the oldest once the ring is full.
    Received& slot = receiver.ring.size() < kKept ? receiver.ring.emplace_back()
                                                  : receiver.ring[receiver.next];
    receiver.next = (receiver.next + 1) % kKept;
    slot.cycle = cycle;
    slot.header = packet.header;
    slot.payload.assign(packet.payload, packet.payload + packet.length());
}

}  // namespace platform::sim
